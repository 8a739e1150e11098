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

void load_audited(ChainNode*& head, FILE* f, int album_no)
{
    char line[AUDIT_LINE_SIZE];
    int64_t stamp;
    int a, t;
    ChainBuilder chain(head);
    while (fgets(line, sizeof line, f))
        if (parse_entry_line(line, stamp, a, t) && a != album_no && !entry_line_artist_blank(line))
            chain.append(a, t, stamp);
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
    load_audited(head, f, album_no);
    fclose(f);
    WriteResult r = write_chain_file(path, head);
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
