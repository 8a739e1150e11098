#include "catalogue/status.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "catalogue/album.h"
#include "catalogue/links.h"
#include "dj/dj_children.h"
#include "dj/track_slot.h"
#include "playlists/chain.h"
#include "playlists/playlist_control.h"
#include "server/log.h"
#include "server/send.h"
#include "server/startup.h"
#include "sound/player.h"

namespace {

constexpr char KEEP = '\0';  // the status stays as the file has it

// The status a code gives a track that held old before the re-read, or KEEP.
// An unplayable track stays unplayable unless it is shortlisted or marked
// again; OFFLINE changes the track all the same.
char new_status(int code, char old)
{
    switch (code) {
    case UNPLAYABLE: return 'U';
    case OFFLINE: return old == 'U' ? KEEP : '-';
    case SHORTLIST: return 'S';
    case DONOTPLAY: return old == 'U' ? KEEP : '-';
    case NO_SELECT: return old == 'U' ? KEEP : 'N';
    default: return KEEP;
    }
}

bool track_number(int64_t t) { return t >= 0 && t < MAX_ENTRIES; }

// Re-reads album a (in the table) so that a change applies to the file as it
// is now; true when the album is there and holds entry t.  A request for a track of no
// album changes nothing: writing it would create an empty album file.
bool load_track(int64_t a, int64_t t)
{
    return read_album((int)a) && t <= album[a].track_count;
}

// PLIST_DELETE of the track from the queue on behalf of the client that
// took it offline: that client gets the playlist handler's answer (the
// track removed, or the no-change answer when it was not queued or is the
// playing head), every client the queue's announcement.
void drop_from_queue(const Message& asked, int a, int t)
{
    static Message request;
    clear_message(request, PLIST_DELETE);
    request.origin = asked.origin;
    request.p1 = asked.p1;
    request.p2 = a;
    request.p3 = t;
    set_text(request, QUEUE_NAME);
    playlist_control(request);
}

// A skip fades the track out; the player keeps its open file, so deleting
// the file after this is safe.
void skip_if_playing(int a, int t)
{
    if (play_pid == 0 || playing_track.album_no != a || playing_track.track_no != t) return;
    sigval v;
    v.sival_int = 0;
    sigqueue(play_pid, skip_signal(), v);
}

void delete_audio_file(int a, int t)
{
    char name[64];
    track_file_name(a, t, name, sizeof name);
    if (unlink(name) != 0 && errno != ENOENT)
        mevralog("Cannot delete %s - %s", name, strerror(errno));
}

// Codes 80..86 and 89..95.
void change_status(Message& msg)
{
    const int code = (int)msg.code;
    const int64_t a = msg.p2, t = msg.p3;
    const bool in_table = a != NO_ALBUM && valid_album(a) && track_number(t);
    const char old = in_table ? album[a].entries[t].status : KEEP;
    const bool loaded = in_table && load_track(a, t);
    const bool changes = loaded && (code == UNPLAYABLE || code == OFFLINE || code == SHORTLIST ||
                                    ((code == DONOTPLAY || code == NO_SELECT) && old != 'U'));

    if (changes) {
        AlbumEntry& e = album[a].entries[t];
        char status = new_status(code, old);
        if (status != KEEP) e.status = status;
        if (code == OFFLINE) {
            // Only a track that was online leaves the count, which the DJ
            // relies on to know whether anything can be picked.
            if (e.online && a >= FIRST_CATALOGUE && a <= LAST_CATALOGUE) --online_tracks;
            e.online = 0;
        }
    }
    acknowledge(msg);
    if (!changes) return;

    if (code == OFFLINE) {
        if (master) drop_from_queue(msg, (int)a, (int)t);
        skip_if_playing((int)a, (int)t);
        // The DJ's own next choice keeps its audio file open, so it would
        // still play after the file is gone.
        forget_pending_track((int)a, (int)t);
        delete_audio_file((int)a, (int)t);
    }
    write_album((int)a);
}

// LINK_TRACK: the text names the head of the chain to append to; the track
// itself starts a chain, album 0 dissolves the chain from the track on.
void handle_link_track(Message& msg)
{
    const TrackRef track{(int)msg.p2, (int)msg.p3};
    TrackRef head{};
    const bool numbers = track_number(msg.p3) && valid_album(msg.p2) &&
                         sscanf(msg.text, "%d %d", &head.album_no, &head.track_no) == 2;
    if (numbers) {
        if (head.album_no == 0)
            dissolve_chain(track);
        else if (linkable(track) && linkable(head) && head.album_no == track.album_no &&
                 head.track_no == track.track_no)
            start_chain(track);
        else if (linkable(track) && linkable(head))
            append_to_chain(head, track);
    }
    acknowledge(msg);
}

// LINK_QUERY: the members of the track's chain, one "album track" line each.
void handle_link_query(Message& msg)
{
    const int64_t a = msg.p2, t = msg.p3;
    set_text(msg, "");
    LinkLine line;
    msg.p2 = 0;
    if (valid_album(a) && track_number(t) && read_link((int)a, (int)t, line)) {
        static TrackRef members[LINK_CHAIN_MAX];
        int n = chain_members((int)a, (int)t, members, LINK_CHAIN_MAX);
        size_t len = 0;
        for (int i = 0; i < n; ++i)
            len += snprintf(msg.text + len, MESSAGE_TEXT_MAX + 1 - len, "%d %d\n",
                            members[i].album_no, members[i].track_no);
        msg.p2 = 1;
    }
    msg.p3 = 0;
    send_msg(msg, DEST_ORIGIN);
}

}  // namespace

int status_modify(Message& msg)
{
    switch (msg.code) {
    case LINK_QUERY:
        handle_link_query(msg);
        return 0;
    case LINK_TRACK:
        handle_link_track(msg);
        return 1;
    default:
        change_status(msg);
        return 1;
    }
}
