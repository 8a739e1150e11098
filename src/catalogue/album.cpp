#include "catalogue/album.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "server/atomic_file.h"
#include "server/log.h"
#include "server/root_file.h"
#include "server/send.h"
#include "server/startup.h"

Album album[ALBUM_SLOTS];
int32_t max_album;
int32_t online_tracks;
uint64_t album_generation;

namespace {

constexpr int FILE_LINE_MAX = 127;  // characters read per line of an album file

// The ALBUM_WRITTEN broadcast, whose text is composed first and written to
// the file, so both carry the same bytes.  Kept apart from the message being
// handled, which write_album's callers still answer after it returns.
Message written;
int written_entries;  // entries in written's text

bool catalogue_loaded = false;

// An artist or title line of a file: cut, then stripped of trailing white space.
void store_file_field(char* field, const char* line)
{
    copy_field(field, line, strlen(line));
    size_t n = strlen(field);
    while (n > 0 && strchr(" \t\n\r\v\f", field[n - 1])) field[--n] = '\0';
}

bool read_line(char* line, FILE* f)
{
    return fgets(line, FILE_LINE_MAX + 1, f) != nullptr;
}

// Returns the number of complete entries read; corrupt tells whether the
// reading stopped at a damaged entry.
int read_entries(int n, Album& a, FILE* f, bool& corrupt)
{
    char line[FILE_LINE_MAX + 1];
    corrupt = false;
    int k = 0;
    while (k < MAX_ENTRIES) {
        AlbumEntry& e = a.entries[k];
        if (!read_line(line, f)) break;  // the file ends between entries
        store_file_field(e.artist, line);
        bool whole = read_line(line, f);
        if (whole) {
            store_file_field(e.title, line);
            keep_untitled_entry(e);
        }
        line[0] = '\0';
        whole = whole && read_line(line, f);
        if (!whole || parse_entry_fields(line, e) < 6) {
            mevralog("Possible corruption: album %04d track %02d: \"%s\"", n, k, line);
            corrupt = true;
            break;
        }
        ++k;
    }
    return k;
}

// The album text of a into out (MESSAGE_TEXT_MAX + 1 bytes); returns its
// length and the number of entries in it.
size_t compose_album(const Album& a, char* out, int& entries)
{
    size_t len = 0;
    int i = 0;
    while (i < MAX_ENTRIES && a.entries[i].title[0] != '\0') {
        len += format_album_entry(a, i, out + len, MESSAGE_TEXT_MAX + 1 - len);
        ++i;
    }
    entries = i;
    return len;
}

}  // namespace

void album_file_name(int n, char* out, size_t size)
{
    snprintf(out, size, "%s/cd%04d", n == DRIVE_ALBUM ? "Local" : "Data", n);
}

void track_file_name(int album_no, int track_no, char* out, size_t size)
{
    snprintf(out, size, "%s/%4.4d_%2.2d.wav", "Media", album_no, track_no);
}

unsigned default_file_mode()
{
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

int format_album_entry(const Album& a, int i, char* out, int size)
{
    return format_entry(a.entries[i], out, size);
}

int read_album(int n)
{
    if (!valid_album(n)) {
        mevralog("Warning illegal album No: %04d", n);
        return 0;
    }
    Album& a = album[n];
    char name[32];
    album_file_name(n, name, sizeof name);
    FILE* f = open_root_file(name);
    if (!f) {
        a.in_use = 0;
        ++album_generation;
        return 0;
    }
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && st.st_size == 0) {
        fclose(f);
        unlink(name);
        a.in_use = 0;
        ++album_generation;
        return 0;
    }
    bool corrupt;
    int k = read_entries(n, a, f, corrupt);
    fclose(f);
    if (k < MAX_ENTRIES) a.entries[k].title[0] = '\0';
    if (k <= 1) return 0;

    a.track_count = k - 1;
    a.in_use = 1;
    ++album_generation;
    if (corrupt) {
        write_album(n);
        mevralog("Album %04d re-written", n);
    }
    return 1;
}

int parse_album_message(const Message& msg, Album& a)
{
    int i = parse_album_text(msg.text, MESSAGE_TEXT_MAX, a.entries, MAX_ENTRIES);
    if (i < MAX_ENTRIES) a.entries[i].title[0] = '\0';
    a.track_count = i >= 1 ? i - 1 : 0;
    a.in_use = 1;
    return i;
}

void read_album_data(const Message& msg)
{
    if (!valid_album(msg.p2)) return;
    parse_album_message(msg, album[msg.p2]);
    ++album_generation;
}

int save_album(int n, const Album& a)
{
    if (!valid_album(n)) return -1;
    char name[32];
    album_file_name(n, name, sizeof name);
    clear_message(written, ALBUM_WRITTEN);
    written.p2 = n;
    int k;
    size_t len = compose_album(a, written.text, k);
    written_entries = k;

    switch (write_file_atomically(name, written.text, len, 0666)) {
    case WriteResult::open_failed:
        mevralog("Failed to open %s - %s", name, strerror(errno));
        return -1;
    case WriteResult::write_failed:
        mevralog("Failed to write to %s - %s", name, strerror(errno));
        return -1;
    case WriteResult::ok:
        break;
    }
    return 0;
}

void commit_album(int n, const Album& a)
{
    Album& slot = album[n];
    if (&slot != &a) slot = a;
    slot.track_count = written_entries >= 1 ? written_entries - 1 : 0;
    slot.in_use = 1;
    if (n > max_album) max_album = n;
    ++album_generation;

    send_msg(written, DEST_CLIENTS);
}

int replace_album(int n, const Album& a)
{
    if (save_album(n, a) != 0) return -1;
    commit_album(n, a);
    return 0;
}

void answer_failed(Message& msg)
{
    msg.p2 = FAILED;
    msg.p3 = 0;
    msg.text[0] = '\0';
    send_msg(msg, DEST_ORIGIN);
}

int write_album(int n)
{
    if (!valid_album(n) || save_album(n, album[n]) != 0) return -1;
    commit_album(n, album[n]);
    return 0;
}

void load_catalogue()
{
    // A fresh process starts with the table zeroed; clearing it again would
    // only make every page of the large table resident for nothing.
    if (catalogue_loaded) memset(album, 0, sizeof album);
    catalogue_loaded = true;
    max_album = 0;

    for (int n = FIRST_CATALOGUE; n <= LAST_CATALOGUE; ++n)
        if (read_album(n)) max_album = n;

    online_tracks = 0;
    for (int n = FIRST_CATALOGUE; n <= max_album; ++n) {
        if (!album[n].in_use) continue;
        for (int t = 1; t <= album[n].track_count; ++t) online_tracks += album[n].entries[t].online;
    }
    if (tracks_to_check > online_tracks) tracks_to_check = online_tracks;

    for (int n = FIRST_TEMPORARY; n <= LAST_TEMPORARY; ++n) read_album(n);
}

void release_temporary_albums(int fd)
{
    for (int n = FIRST_TEMPORARY; n <= LAST_TEMPORARY; ++n)
        if (album[n].in_use && owner(album[n]) == fd) owner(album[n]) = 0;
}
