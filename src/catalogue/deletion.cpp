#include "catalogue/deletion.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "catalogue/album.h"
#include "catalogue/album_art.h"
#include "playlists/chain.h"
#include "server/log.h"
#include "server/send.h"
#include "server/startup.h"

namespace {

bool queued(int n)
{
    for (const ChainNode* node = plist_head; node; node = node->next)
        if (node->album_no == n) return true;
    return false;
}

// The announcement is built apart from any message a handler still answers.
Message deleted;

}  // namespace

void delete_track_files(int n)
{
    for (int t = 1; t <= album[n].track_count && t < MAX_ENTRIES; ++t) {
        char name[32];
        track_file_name(n, t, name, sizeof name);
        unlink(name);
    }
    // The cover goes with the tracks, so that no later album of the same
    // number shows it.
    delete_album_art(n);
}

void clear_album(int n)
{
    // Zeroing also drops the disc id and owner, which live in entry 0.
    memset(&album[n], 0, sizeof album[n]);
    ++album_generation;
}

void garbage_collect()
{
    for (int n = FIRST_TEMPORARY; n <= LAST_TEMPORARY; ++n) {
        if (!album[n].in_use || queued(n)) continue;
        char name[32];
        album_file_name(n, name, sizeof name);
        // A failed unlink doesn't keep the slot, so a file left behind can be loaded again by
        // load_catalogue.
        if (unlink(name) != 0) mevralog("unlink failed: %s", strerror(errno));
        delete_track_files(n);
        clear_album(n);
        if (master) {
            clear_message(deleted, ALBUM_DELETED);
            deleted.p2 = n;
            send_msg(deleted, DEST_CLIENTS);
        }
    }
}
