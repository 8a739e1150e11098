#include "catalogue/links.h"

#include <cstdio>
#include <unistd.h>

#include "catalogue/album.h"
#include "server/atomic_file.h"
#include "server/log.h"
#include "server/root_file.h"

namespace {

constexpr int LINK_NAME_SIZE = 32;
constexpr int LINK_LINE_MAX = 79;  // characters of a link file that are read

enum class WalkEnd { last, missing, damaged, looped };

// A walk along a chain: the members whose line was read, in order, and
// where and why it stopped.
struct Walk {
    TrackRef members[LINK_CHAIN_MAX];
    int count;
    WalkEnd end;
    TrackRef stop;  // the member it stopped at, unless it ended at the last one
};

bool same(TrackRef a, TrackRef b) { return a.album_no == b.album_no && a.track_no == b.track_no; }

bool track_in_range(int track_no) { return track_no >= 0 && track_no < MAX_ENTRIES; }

enum class ReadResult { ok, missing, damaged };

ReadResult read_link_file(TrackRef track, LinkLine& line)
{
    char name[LINK_NAME_SIZE];
    link_file_name(track.album_no, track.track_no, name, sizeof name);
    FILE* f = open_root_file(name);
    if (!f) return ReadResult::missing;
    char text[LINK_LINE_MAX + 1];
    bool got = fgets(text, sizeof text, f) != nullptr;
    fclose(f);
    return got && parse_link_line(text, line) ? ReadResult::ok : ReadResult::damaged;
}

bool walked(const Walk& w, TrackRef t)
{
    for (int i = 0; i < w.count; ++i)
        if (same(w.members[i], t)) return true;
    return false;
}

// Follows the chain from first along the successors.  A member met twice or
// the bound ends the walk as a missing file does, so that a chain whose
// files lead back into itself is walked once.
void walk_chain(TrackRef first, Walk& w)
{
    w.count = 0;
    TrackRef at = first;
    for (;;) {
        LinkLine line;
        ReadResult r = read_link_file(at, line);
        if (r == ReadResult::missing) {
            w.end = WalkEnd::missing;
            w.stop = at;
            return;
        }
        if (r == ReadResult::damaged) {
            w.end = WalkEnd::damaged;
            w.stop = at;
            break;
        }
        w.members[w.count++] = at;
        if (line.next.album_no == 0) {
            w.end = WalkEnd::last;
            return;
        }
        if (w.count == LINK_CHAIN_MAX || walked(w, line.next)) {
            w.end = WalkEnd::looped;
            w.stop = line.next;
            break;
        }
        at = line.next;
    }
    char name[LINK_NAME_SIZE];
    link_file_name(w.stop.album_no, w.stop.track_no, name, sizeof name);
    mevralog("Broken link chain at %s", name);
}

// Replaces the member's link file whole, so that a crash leaves either the
// old line or the new one.
void write_link(TrackRef member, const LinkLine& line)
{
    char name[LINK_NAME_SIZE];
    link_file_name(member.album_no, member.track_no, name, sizeof name);
    char text[LINK_LINE_MAX + 1];
    int len = format_link_line(line, text, sizeof text);
    if (write_file_atomically(name, text, len, default_file_mode()) != WriteResult::ok)
        mevralog("Cannot open %s", name);
}

void remove_link(TrackRef member)
{
    char name[LINK_NAME_SIZE];
    link_file_name(member.album_no, member.track_no, name, sizeof name);
    unlink(name);
}

}  // namespace

void link_file_name(int album_no, int track_no, char* out, size_t size)
{
    snprintf(out, size, "%s/%04d_%02d", LINKS_DIR, album_no, track_no);
}

bool linkable(TrackRef track)
{
    return valid_album(track.album_no) && track.album_no != DRIVE_ALBUM &&
           track_in_range(track.track_no);
}

int format_link_line(const LinkLine& line, char* out, size_t size)
{
    return snprintf(out, size, "%04d %02d %04d %02d\n", line.head.album_no, line.head.track_no,
                    line.next.album_no, line.next.track_no);
}

bool parse_link_line(const char* text, LinkLine& line)
{
    LinkLine l;
    if (sscanf(text, "%d %d %d %d", &l.head.album_no, &l.head.track_no, &l.next.album_no,
               &l.next.track_no) != 4)
        return false;
    if (!linkable(l.head)) return false;
    if (l.next.album_no == 0)
        l.next.track_no = 0;
    else if (!linkable(l.next))
        return false;
    line = l;
    return true;
}

bool read_link(int album_no, int track_no, LinkLine& line)
{
    TrackRef track{album_no, track_no};
    return valid_album(album_no) && track_in_range(track_no) &&
           read_link_file(track, line) == ReadResult::ok;
}

int chain_members(int album_no, int track_no, TrackRef* members, int max)
{
    LinkLine line;
    if (!read_link(album_no, track_no, line)) return 0;
    static Walk w;
    walk_chain(line.head, w);
    int n = w.count < max ? w.count : max;
    for (int i = 0; i < n; ++i) members[i] = w.members[i];
    return n;
}

void start_chain(TrackRef track)
{
    write_link(track, LinkLine{track, {0, 0}});
}

void append_to_chain(TrackRef head, TrackRef track)
{
    static Walk w;
    walk_chain(head, w);
    if (w.end == WalkEnd::last) {
        write_link(w.members[w.count - 1], LinkLine{head, track});
    } else if (w.end == WalkEnd::missing) {
        char name[LINK_NAME_SIZE];
        link_file_name(w.stop.album_no, w.stop.track_no, name, sizeof name);
        mevralog("Cannot open %s", name);
    }
    write_link(track, LinkLine{head, {0, 0}});
}

void dissolve_chain(TrackRef from)
{
    static Walk w;
    walk_chain(from, w);
    for (int i = 0; i < w.count; ++i) remove_link(w.members[i]);
    // A damaged member's successor is unknown; its own file goes all the same.
    if (w.end == WalkEnd::damaged) remove_link(w.stop);
}
