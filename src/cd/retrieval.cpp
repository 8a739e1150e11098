#include "cd/retrieval.h"

#include <cstdio>

#include "catalogue/album.h"
#include "cd/cd_info.h"
#include "cd/disc_id.h"
#include "cd/ripper.h"
#include "dj/track_slot.h"
#include "playlists/chain.h"
#include "playlists/playlist_file.h"
#include "server/send.h"
#include "server/startup.h"

namespace {

int holds;
Message notice;

// On a Local: the track whose rip failed here last.  The Master takes it
// out of its queue when it hears of the failure; until the queue no longer
// holds it, this server must not take it up again from the same file, or a
// bad track would be ripped over and over.
struct QueueEntry {
    int album_no, track_no;
};
QueueEntry given_up{0, 0};

// The first wanted entry of the queue as the file now reads.  Read into a
// chain of its own: a playlist request may be holding plist_head half
// edited while it asks for the check.
bool wanted_in_queue(int a, int& album_no, int& track_no)
{
    char path[PLAYLIST_PATH_SIZE];
    playlist_path(path, QUEUE_NAME);
    FILE* f = fopen(path, "re");
    if (!f) return false;
    ChainNode* queue = nullptr;
    load_chain(queue, f);
    fclose(f);
    bool found = false, given_up_queued = false;
    for (const ChainNode* n = queue; n; n = n->next) {
        if (n->album_no == given_up.album_no && n->track_no == given_up.track_no) {
            given_up_queued = true;
            continue;
        }
        // The track playing heads the queue until it ends; one that plays
        // without being online was taken offline while it played.
        if (n->album_no == playing_track.album_no && n->track_no == playing_track.track_no) continue;
        const Album& al = album[n->album_no];
        // A track of an album that is not loaded can never be matched to a disc.
        if (found || !al.in_use || al.entries[n->track_no].online != 0) continue;
        if (a != NO_TRACK_ALBUM && n->album_no != a) continue;
        album_no = n->album_no;
        track_no = n->track_no;
        found = true;
    }
    free_chain(queue);
    if (!given_up_queued) given_up = QueueEntry{0, 0};
    return found;
}

bool wanted_once(int& album_no, int& track_no)
{
    ChainNode* n = rvlist_head;
    if (!n) return false;
    unlink_node(rvlist_head, n);
    album_no = n->album_no;
    track_no = n->track_no;
    free_chain(n);
    return true;
}

void announce(int code, int dest)
{
    clear_message(notice, code);
    notice.p2 = retrieve_track.album_no;
    notice.p3 = retrieve_track.track_no;
    send_msg(notice, dest);
}

}  // namespace

RetrievalHold::RetrievalHold() { ++holds; }
RetrievalHold::~RetrievalHold() { --holds; }

void skip_until_dequeued(int album_no, int track_no) { given_up = QueueEntry{album_no, track_no}; }

void queue_retrieval(int album_no, int track_no)
{
    link_track(rvlist_head, album_no, track_no, 0);
}

int check_retrieves(int a)
{
    // A running ripper owns the retrieval whatever the flags say: choosing
    // another track now would give its report to the wrong track.
    if (!cd_present || retrieve_track.retrieving == 1 || rip_pid != 0 || holds > 0)
        return NO_TRACK_ALBUM;
    int album_no = NO_TRACK_ALBUM, track_no = 0;
    if (!wanted_in_queue(a, album_no, track_no) && !wanted_once(album_no, track_no)) {
        retrieve_track.album_no = NO_TRACK_ALBUM;
        return NO_TRACK_ALBUM;
    }
    retrieve_track.album_no = album_no;
    retrieve_track.track_no = track_no;
    if (!cd_info.disc_ready) {
        announce(RET_REQ, DEST_CLIENTS);
    } else if (disc_id(album[album_no]) == cd_info.disc_id) {
        cd_info.rip_seconds = duration_seconds(album[album_no].entries[track_no].duration);
        retrieve_track.retrieving = 1;
        announce(CD_LOADED, master ? DEST_CLIENTS : DEST_MASTER);
        rip_track();
    }
    return album_no;
}
