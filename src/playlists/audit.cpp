#include "playlists/audit.h"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "playlists/playlist_file.h"
#include "server/log.h"
#include "server/root_file.h"

namespace {

constexpr int AUDIT_LINE_SIZE = 128;  // 127 characters a read

// The entries that survive the deletion of album_no into head; the lines
// that hold no entry of the table into kept, to be written back as they were.
void load_audited(ChainNode*& head, KeptLines& kept, FILE* f, int album_no)
{
    char line[AUDIT_LINE_SIZE];
    int64_t stamp;
    int a, t;
    ChainBuilder chain(head);
    LineKeeper keeper(&kept);
    int entries = 0;
    while (fgets(line, sizeof line, f)) {
        if (!parse_entry_line(line, stamp, a, t) || !chain_track_valid(a, t)) {
            keeper.keep(line, entries);
            continue;
        }
        keeper.used();
        if (a != album_no && !entry_line_artist_blank(line) && chain.append(a, t, stamp) > 0) ++entries;
    }
}

// False when the audit has to stop.
bool audit_one(const char* name, int album_no)
{
    char path[PLAYLIST_PATH_SIZE];
    playlist_path(path, name);
    FILE* f = open_root_file(path);
    if (!f) {
        mevralog("Cannot open playlist: \"%s\"", name);
        return true;
    }
    ChainNode* head = nullptr;
    KeptLines kept;
    load_audited(head, kept, f, album_no);
    fclose(f);
    WriteResult r = write_chain_file(path, head, &kept);
    int err = errno;
    free_chain(head);
    if (r == WriteResult::open_failed) {
        mevralog("Problem opening playlist file \"%s\" for writing", name);
        return false;
    }
    if (r == WriteResult::write_failed) {
        mevralog("Problem writing to  playlist file \"%s\" - %s", name, strerror(err));
        return false;
    }
    return true;
}

}  // namespace

void audit_playlists(int album_no)
{
    DIR* dir = opendir(PLAYLIST_DIR);
    if (!dir) {
        mevralog("Problem opening directory: %s", PLAYLIST_DIR);
        return;
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared here and again after each audit, whose calls may set it.
    errno = 0;
    while (dirent* d = readdir(dir)) {
        if (d->d_name[0] == '.') continue;
        // A name no request could give is no playlist of ours; it is left alone.
        if (playlist_name_valid(d->d_name) && !audit_one(d->d_name, album_no)) {
            closedir(dir);
            return;
        }
        errno = 0;
    }
    if (errno != 0) mevralog("Error reading playlist directory- %s", strerror(errno));
    closedir(dir);
}
