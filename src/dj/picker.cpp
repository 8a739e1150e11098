#include "dj/picker.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "catalogue/album.h"
#include "playlists/chain.h"
#include "playlists/playlist_file.h"
#include "playlists/modes.h"
#include "playlists/progression.h"
#include "server/children.h"
#include "server/log.h"
#include "server/send.h"
#include "server/startup.h"

char recent_artists[RECENT_RING][67];
int32_t recent_pntr;
int32_t max_recent;
int32_t last_picked_album;
int32_t last_picked_track;

namespace {

struct Track {
    int album_no, track_no;
    bool operator==(const Track&) const = default;
};

constexpr Track no_track{NO_ALBUM, 0};

// The candidate list: a chain of the playlist records, private to the picker.
struct Candidates {
    ChainNode* head = nullptr;
    int count = 0;
    ChainBuilder builder{head};
    ~Candidates() { free_chain(head); }
    void add(int a, int t)
    {
        if (builder.append(a, t, 0) > 0) ++count;
    }
};

// Tracks of the selection playlist that are not unplayable.
void selection_candidates(Candidates& list)
{
    char path[PLAYLIST_PATH_SIZE];
    playlist_path(path, selection_playlist);
    FILE* f = fopen(path, "r");
    if (!f) {
        mevralog("Problem opening playlist file \"%s\" for read - %s", selection_playlist,
                 strerror(errno));
        return;
    }
    char line[ENTRY_LINE_MAX + 1];
    while (fgets(line, sizeof line, f)) {
        int64_t stamp;
        int a, t;
        if (!parse_entry_line(line, stamp, a, t) || !chain_track_valid(a, t)) continue;
        if (album[a].entries[t].status != 'U') list.add(a, t);
    }
    fclose(f);
}

void shortlist_candidates(Candidates& list)
{
    for (int a = FIRST_CATALOGUE; a <= max_album && a <= LAST_CATALOGUE; ++a)
        for (int t = 1; t <= album[a].track_count && t < MAX_ENTRIES; ++t)
            if (album[a].entries[t].status == 'S') list.add(a, t);
}

bool rested(const AlbumEntry& e, int64_t now, int64_t rest)
{
    return static_cast<uint64_t>(e.last_picked) < static_cast<uint64_t>(now - rest);
}

ChainNode* nth(ChainNode* head, int k)
{
    while (head && k-- > 0) head = head->next;
    return head;
}

// Draws from the list until a rested playable track comes up; the rest time
// halves as candidates run short.  False once it has reached 0.
bool list_draw(const Candidates& list, int64_t now, int64_t& rest, Track& last, int& tries,
               Track& picked)
{
    const Track accepted{last_picked_album, last_picked_track};
    while (rest != 0) {
        ChainNode* n = nth(list.head, random_no(0, list.count - 1));
        Track c{n->album_no, n->track_no};
        if (c == last || c == accepted) {
            rest /= 2;
            continue;
        }
        last = c;
        if (verify_track(c.album_no, c.track_no) && rested(*n->entry, now, rest)) {
            picked = c;
            return true;
        }
        if (++tries >= list.count) {
            rest /= 2;
            tries = 0;
        }
    }
    return false;
}

// The track the DJ accepted last is never offered again at once: the DJ
// would refuse it and ask again, and with no other track playable the two
// would go on asking and refusing for ever.
bool accepted_last(const Track& c) { return c.album_no == last_picked_album && c.track_no == last_picked_track; }

bool catalogue_playable(const Track& c, int64_t now, int64_t rest)
{
    if (accepted_last(c)) return false;
    const AlbumEntry& e = album[c.album_no].entries[c.track_no];
    return verify_track(c.album_no, c.track_no) && e.status != 'U' && e.status != 'N' &&
           rested(e, now, rest);
}

// Once the rest time is 0 every playable track qualifies, so draws that still
// fail mean that hardly any track (perhaps none) can be played.  Rather than
// draw for ever, walk the whole catalogue once from a random place.
bool catalogue_walk(int64_t now, Track& picked)
{
    if (max_album < FIRST_CATALOGUE) return false;
    int top = max_album < LAST_CATALOGUE ? max_album : LAST_CATALOGUE;
    int first = random_no(FIRST_CATALOGUE, top);
    for (int i = 0; i < top; ++i) {
        int a = FIRST_CATALOGUE + (first - FIRST_CATALOGUE + i) % top;
        if (!album[a].in_use) continue;
        for (int t = 1; t <= album[a].track_count && t < MAX_ENTRIES; ++t) {
            Track c{a, t};
            if (catalogue_playable(c, now, 0)) {
                picked = c;
                return true;
            }
        }
    }
    return false;
}

bool catalogue_draw(int64_t now, int64_t& rest, Track& last, int& tries, Track& picked)
{
    if (max_album < FIRST_CATALOGUE) return false;
    int top = max_album < LAST_CATALOGUE ? max_album : LAST_CATALOGUE;
    // Failed draws tolerated at rest time 0, and draws of unused numbers
    // (which halve nothing) at any rest time, before the walk takes over.
    int at_zero = 0, unused = 0;
    const int at_zero_max = 4 * (tracks_to_check + 1);
    const int unused_max = 16 * (top + 1);
    for (;;) {
        if (at_zero > at_zero_max || unused > unused_max) return catalogue_walk(now, picked);
        int a = random_no(FIRST_CATALOGUE, top);
        if (!album[a].in_use) {
            ++unused;
            continue;
        }
        int count = album[a].track_count < MAX_ENTRIES ? album[a].track_count : MAX_ENTRIES - 1;
        Track c{a, random_no(1, count)};
        if (rest == 0) ++at_zero;
        if (c == last) {
            rest /= 2;
            continue;
        }
        last = c;
        if (c.track_no >= 1 && catalogue_playable(c, now, rest)) {
            picked = c;
            return true;
        }
        if (++tries > tracks_to_check) {
            rest /= 2;
            tries = 0;
        }
    }
}

// The report: "%d %d %ld" with the toggle used, the candidate count and the rest time.
Message picked_report;

[[noreturn]] void run_picker(int toggle_used, int64_t rest)
{
    change_proc_name(prog_desc, "Picking");
    int a = NO_ALBUM, t = 0, count = 0;
    if (!choose_track(toggle_used, rest, a, t, count)) {
        mevralog("No track could be picked");
        a = NO_ALBUM;
        t = 0;
    }
    clear_message(picked_report, TRACK_PICKED);
    picked_report.p2 = a;
    picked_report.p3 = t;
    snprintf(picked_report.text, sizeof picked_report.text, "%d %d %ld", toggle_used, count,
             static_cast<long>(rest));
    send_msg(picked_report, pick_sock[0]);
    _exit(0);
}

}  // namespace

PickSource pick_source(int mode, int t)
{
    switch (mode) {
    case 0:
    case 1:
    case 2: return PickSource::shortlist;
    case 4: return t == 1 ? PickSource::shortlist : PickSource::catalogue;
    case 5: return PickSource::selection;
    case 6: return t == 1 ? PickSource::selection : PickSource::catalogue;
    default: return PickSource::catalogue;
    }
}

bool choose_track(int toggle_used, int64_t& rest, int& album_no, int& track_no, int& count)
{
    const int64_t now = time(nullptr);
    Track last = no_track, picked = no_track;
    int tries = 0;
    PickSource source = pick_source(play_mode, toggle_used);
    Candidates list;
    if (source == PickSource::selection)
        selection_candidates(list);
    else if (source == PickSource::shortlist)
        shortlist_candidates(list);
    bool found = false;
    if (list.count > 0) {
        found = list_draw(list, now, rest, last, tries, picked);
        count = source == PickSource::shortlist ? list.count : 0;
    }
    if (!found) {
        found = catalogue_draw(now, rest, last, tries, picked);
        count = tracks_to_check;
    }
    album_no = picked.album_no;
    track_no = picked.track_no;
    return found;
}

int pick_track(int toggle, int64_t rest_time)
{
    pid_t pid = fork_child();
    if (pid < 0) {
        mevralog("Pick fork failed - %s", strerror(errno));
        return -1;
    }
    if (pid == 0) run_picker(toggle ^ 1, rest_time);
    watch_child(pid);
    return pid;
}

int random_no(int low, int high)
{
    if (high < low) return 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        mevralog("Cannot open /dev/urandom: %s", strerror(errno));
        return low;
    }
    int32_t v;
    if (read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) {
        mevralog("Cannot read /dev/urandom: %s", strerror(errno));
        close(fd);
        return low;
    }
    close(fd);
    // The magnitude as an unsigned number keeps the most negative value in range.
    uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    uint64_t span = static_cast<uint64_t>(high) - low + 1;
    return low + static_cast<int>(magnitude % span);
}

void check_artists()
{
    // Names are told apart as the ring compares them, without regard to
    // case: artists that differ only in case are one artist to the ring, and
    // a ring as large as the number of names could otherwise hold every
    // shortlisted artist and refuse every shortlist pick.
    const char* names[RECENT_RING];
    int found = 0;
    for (int a = FIRST_CATALOGUE; a <= max_album && a <= LAST_CATALOGUE && found < RECENT_RING;
         ++a) {
        for (int t = 1; t <= album[a].track_count && t < MAX_ENTRIES && found < RECENT_RING; ++t) {
            const AlbumEntry& e = album[a].entries[t];
            if (!e.online || e.status != 'S' || e.artist[0] == '\0') continue;
            bool known = false;
            for (int i = 0; i < found && !known; ++i) known = strcasecmp(names[i], e.artist) == 0;
            if (!known) names[found++] = e.artist;
        }
    }
    max_recent = found - 1;
}

int check_recent(int album_no, int track_no)
{
    if (max_recent <= 1) return 0;
    if (recent_pntr >= max_recent) recent_pntr = 0;
    const char* artist = album[album_no].entries[track_no].artist;
    for (int i = 0, p = recent_pntr; i < max_recent; ++i, p = (p + 1) % max_recent)
        if (strcasecmp(recent_artists[p], artist) == 0) return 1;
    snprintf(recent_artists[recent_pntr], sizeof recent_artists[recent_pntr], "%s", artist);
    recent_pntr = (recent_pntr + 1) % max_recent;
    return 0;
}
