/*
 * Carries out the edits behind playlist requests on a chain already loaded into r.head.
 * playlist_control fills in r.found, r.found_pos and r.count first, then acts on the Outcome:
 * CHANGED has the file rewritten and announced, NO_CHANGE sends the no-change answer, and STOPPED
 * ends the request without a rewrite. Keeping and appending also reload the queue into plist_head,
 * and the move to the history writes to a file of its own. While the DJ runs, the queue's head is
 * protected from clients' moves and deletion.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>

#include "cd/retrieval.h"
#include "dj/track_slot.h"
#include "playlists/playlist_control.h"
#include "playlists/playlist_request.h"
#include "server/log.h"
#include "server/root_file.h"
#include "server/send.h"
#include "server/startup.h"

namespace plist {

namespace {

// With now at 10000 the limit is 9401: a stamp of 9401 is recent, one of 9400, exactly
// RECENT_SECONDS old, is not.
bool recent(const Request& r, const ChainNode* n) { return n->stamp >= r.now - (RECENT_SECONDS - 1); }

// From position 3, past the unbroken run of recent entries; the last entry
// stops the walk whatever its age.
ChainNode* walk_recent(const Request& r)
{
    ChainNode* n = node_at(r.head, 3);
    while (n && recent(r, n) && n->next) n = n->next;
    return n;
}

// A node of the requested track, not yet in any list; nullptr after "Malloc failed".
ChainNode* new_entry(Request& r)
{
    ChainNode* made = nullptr;
    if (link_track(made, r.album_no, r.track_no, r.now) < 0) return nullptr;
    return made;
}

bool same_song(const AlbumEntry& a, const AlbumEntry& b)
{
    return strcasecmp(a.artist, b.artist) == 0 && strcasecmp(a.title, b.title) == 0;
}

void drop_from_slots(const Request& r)
{
    TrackSlot& p = playlist_track;
    // A deleted track may already be prepared for playing; its open file is closed before the slot
    // is emptied, or the handle would be lost.
    if (p.album_no == r.album_no && p.track_no == r.track_no) {
        if ((p.state == SLOT_PLIST_PREPARING || p.state == SLOT_PLIST_READY) && p.file) {
            fclose(p.file);
            p.file = nullptr;
        }
        p.state = SLOT_EMPTY;
        p.album_no = p.track_no = 0;
    }
    // Deleting a track of a temporary album also removes its file and resets its entry; for any
    // other track just a pending retrieval is called off.
    if (r.album_no >= FIRST_TEMPORARY) {
        AlbumEntry& e = album[r.album_no].entries[r.track_no];
        e.play_count = 0;
        e.online = 0;
        char media[64];
        track_file_name(r.album_no, r.track_no, media, sizeof media);
        unlink(media);
    } else if (retrieve_track.album_no == r.album_no && retrieve_track.track_no == r.track_no) {
        if (master) {
            static Message cancelled;
            clear_message(cancelled, CANCELLED);
            cancelled.p2 = r.album_no;
            cancelled.p3 = r.track_no;
            send_msg(cancelled, DEST_CLIENTS);
        }
        retrieve_track.album_no = NO_ALBUM;
        retrieve_track.retrieving = 0;
    }
}

void swap_with_next(ChainNode*& head, ChainNode* n)
{
    ChainNode* after = n->next;
    unlink_node(head, after);
    insert_before(head, after, n);
}

// The queue into plist_head, and the lines of its file that hold no entry
// into kept.
bool load_queue(Request& r, KeptLines& kept)
{
    char queue_path[PLAYLIST_PATH_SIZE];
    playlist_path(queue_path, QUEUE_NAME);
    FILE* f = open_root_file(queue_path);
    if (!f) {
        int err = errno;
        mevralog("Problem opening playlist file \"%s\"for read - %s", queue_path, strerror(err));
        answer_fields(r.msg, 0, err);
        return false;
    }
    // The old chain is released only once the file is open, so a failed open leaves plist_head as
    // it was.
    free_chain(plist_head);
    plist_head = nullptr;
    load_chain(plist_head, f, &kept);
    fclose(f);
    return true;
}

// True when the track is among the first count entries of head.
bool among_first(const ChainNode* head, int count, int album_no, int track_no)
{
    for (; head && count > 0; head = head->next, --count)
        if (head->album_no == album_no && head->track_no == track_no) return true;
    return false;
}

}  // namespace

Outcome add_track(Request& r)
{
    if (!chain_track_valid(r.album_no, r.track_no)) return NO_CHANGE;
    const AlbumEntry& wanted = album[r.album_no].entries[r.track_no];
    ChainNode* present = r.found;
    int pos = r.found_pos;
    // Entries without a known artist are matched by album and track number only, since equal
    // titles would not prove them the same song. When several entries match, the last one counts.
    if (!present && strcmp(wanted.artist, "Unknown") != 0) {
        int i = 1;
        for (ChainNode* n = r.head; n; n = n->next, ++i)
            if (same_song(*n->entry, wanted)) {
                present = n;
                pos = i;
            }
    }
    if (present) {
        if (!r.queue || pos <= 2) return NO_CHANGE;
        if (pos > 3) {
            unlink_node(r.head, present);
            // present stood at 4 or later, so at least three entries remain after the unlink and
            // walk_recent has a node to return.
            insert_before(r.head, present, walk_recent(r));
        }
        r.msg.p2 = FAILED;
        return CHANGED;
    }
    ChainNode* n = new_entry(r);
    if (!n) return STOPPED;
    // In a queue A B C D E where C is recent and D is old, the walk stops at D and the request
    // becomes fourth; shorter queues and named lists are added to at the end.
    ChainNode* stop = (r.queue && r.count >= 3) ? walk_recent(r) : nullptr;
    // The walk also ends at the last entry: a last entry that is old is
    // still the first older one, and the request goes ahead of it.
    if (stop && !(stop->next == nullptr && recent(r, stop)))
        insert_before(r.head, n, stop);
    else if (ChainNode* last = last_node(r.head))
        insert_after(n, last);
    else
        r.head = n;
    r.msg.p2 = 0;
    return CHANGED;
}

Outcome delete_track(Request& r)
{
    if (!r.found || (r.found_pos == 1 && r.protected_head)) return NO_CHANGE;
    unlink_node(r.head, r.found);
    free_chain(r.found);
    drop_from_slots(r);
    r.msg.p2 = 0;
    return CHANGED;
}

Outcome move_track(Request& r)
{
    ChainNode* n = r.found;
    if (!n) return NO_CHANGE;
    switch (r.code) {
    case PLIST_UP:
        if (r.found_pos == 1 || (r.found_pos == 2 && r.protected_head)) return NO_CHANGE;
        swap_with_next(r.head, n->prev);
        break;
    case PLIST_DOWN:
        if (!n->next || (r.found_pos == 1 && r.protected_head)) return NO_CHANGE;
        swap_with_next(r.head, n);
        break;
    default:  // PLIST_NEXT
        if (r.found_pos == 1) return NO_CHANGE;
        // For D in A B C D the result is D A B C, or A D B C with a protected head; an entry
        // already second stays there and still counts as changed.
        if (!r.protected_head) {
            unlink_node(r.head, n);
            insert_before(r.head, n, r.head);
        } else if (r.found_pos > 2) {
            unlink_node(r.head, n);
            insert_after(n, r.head);
        }
        break;
    }
    r.msg.p2 = r.msg.p3 = 0;
    return CHANGED;
}

Outcome shuffle(Request& r)
{
    if (r.count <= 1) return NO_CHANGE;
    ChainNode* order = nullptr;
    ChainNode* tail = nullptr;
    auto take = [&](ChainNode* n) {
        unlink_node(r.head, n);
        if (tail)
            insert_after(n, tail);
        else
            order = n;
        tail = n;
    };
    if (r.protected_head)
        for (int i = 0; i < 2 && r.head; ++i) take(r.head);
    srand((unsigned)r.now);
    for (int n = chain_length(r.head); n > 0; --n) {
        double x = rand();
        // The quotient is below 1, so k runs from 0 to n - 1: with n = 5 and x = 1610612736 it is
        // 0.75, 3.75 is cut to 3, and the fourth remaining node is taken.
        int k = (int)(n * (x / 2147483648.0));
        take(node_at(r.head, k + 1));
    }
    r.head = order;
    // complete sends the answer before it rebuilds the text, so the new order has to be in msg
    // already.
    short_list_text(r.msg, r.head);
    r.msg.p2 = r.msg.p3 = 0;
    return CHANGED;
}

Outcome now_playing(Request& r)
{
    if (r.found_pos == 1) return CHANGED;
    ChainNode* n = r.found;
    if (n) {
        unlink_node(r.head, n);
    } else {
        if (!chain_track_valid(r.album_no, r.track_no)) return NO_CHANGE;
        if (!(n = new_entry(r))) return STOPPED;
    }
    if (r.head)
        insert_before(r.head, n, r.head);
    else
        r.head = n;
    return CHANGED;
}

Outcome to_history(Request& r)
{
    if (!r.head) return NO_CHANGE;
    // The history is opened before the chain is touched, so a failure leaves the entry at the head
    // of the list.
    FILE* h = append_root_file(HISTORY_FILE);
    if (!h) {
        mevralog("Problem opening history file for append - %s", strerror(errno));
        return STOPPED;
    }
    char line[ENTRY_LINE_MAX + 160];
    format_entry_line(*r.head, r.now, line, sizeof line);
    fputs(line, h);
    fclose(h);
    ChainNode* first = r.head;
    unlink_node(r.head, first);
    free_chain(first);
    // list_announcement writes the new first track over p2, so this value lasts only when the list
    // is now empty.
    if (auto_dj_state == DJ_STOPPED || auto_dj_state == DJ_STOPPING) r.msg.p2 = NO_ALBUM;
    return CHANGED;
}

Outcome keep_queue(Request& r)
{
    // The named file takes the queue's entries and keeps its own other
    // lines; the queue's other lines stay in the queue.
    KeptLines queue_kept;
    if (!load_queue(r, queue_kept)) return STOPPED;
    if (write_chain_file(r.path, plist_head, &r.kept) != WriteResult::ok) {
        int err = errno;
        mevralog("Problem writing playlist file \"%s\" - %s", r.path, strerror(err));
        answer_fields(r.msg, 0, err);
        return STOPPED;
    }
    chmod(r.path, 0666);
    // The named file now holds the queue, but neither list the request
    // named has changed for the clients.
    return NO_CHANGE;
}

Outcome append_to_queue(Request& r)
{
    KeptLines queue_kept;
    if (!load_queue(r, queue_kept)) return STOPPED;
    // Compared with the queue as it was read, so a track the named list
    // holds twice is appended twice.
    int queued = chain_length(plist_head);
    // For a queue A B and a named list B C C the result is A B C C.
    ChainBuilder queue(plist_head);
    for (ChainNode* n = r.head; n; n = n->next)
        if (!among_first(plist_head, queued, n->album_no, n->track_no))
            queue.append(n->album_no, n->track_no, n->stamp);
    check_retrieves(NO_ALBUM);
    // From here on the request is one on the queue.
    free_chain(r.head);
    r.head = plist_head;
    // r now owns the chain. playlist_control frees plist_head before it takes over r.head, so
    // leaving the pointer set would release the chain it is about to keep.
    plist_head = nullptr;
    r.queue = true;
    r.kept = std::move(queue_kept);
    snprintf(r.name, sizeof r.name, "%s", QUEUE_NAME);
    playlist_path(r.path, r.name);
    set_text(r.msg, "");
    r.msg.p2 = r.msg.p3 = 0;
    return CHANGED;
}

Outcome clear_list(Request& r)
{
    if (r.count <= 1) return NO_CHANGE;
    // The first two entries stay; the link is cut before the rest is freed, so the second does not
    // point at released memory.
    if (ChainNode* third = node_at(r.head, 3)) {
        third->prev->next = nullptr;
        free_chain(third);
    }
    r.msg.p2 = r.msg.p3 = 0;
    return CHANGED;
}

}  // namespace plist
