#include "playlists/playlist_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "cd/retrieval.h"
#include "dj/track_slot.h"
#include "playlists/playlist_file.h"
#include "playlists/progression.h"
#include "server/log.h"
#include "server/startup.h"

namespace {

constexpr int64_t NO_CHANGE_P3 = 99;

// One request's view of its list.
struct Request {
    Message& msg;
    int code;
    char name[PLAYLIST_NAME_MAX + 1];
    char path[PLAYLIST_PATH_SIZE];
    bool queue;            // the list is current.lst
    bool protected_head;   // its first entry is the playing track
    ChainNode* head;       // the list, private until it is handed to plist_head
    int64_t now;
    int album_no, track_no;
    int count;             // entries in the list
    ChainNode* found;      // first entry of the requested track
    int found_pos;         // its position from 1, 0 = none
};

void answer(Message& msg)
{
    if (msg.origin != 0) send_msg(msg, DEST_ORIGIN);
}

void answer_fields(Message& msg, int64_t p2, int64_t p3)
{
    msg.p2 = p2;
    msg.p3 = p3;
    answer(msg);
}

void no_change_answer(Message& msg)
{
    msg.p2 = FAILED;
    msg.p3 = NO_CHANGE_P3;
    set_text(msg, "");
    answer(msg);
    check_retrieves(NO_ALBUM);
}

// Chain surgery on the request's list.
void unlink_node(ChainNode*& head, ChainNode* n)
{
    if (n->prev)
        n->prev->next = n->next;
    else
        head = n->next;
    if (n->next) n->next->prev = n->prev;
    n->next = n->prev = nullptr;
}

void insert_before(ChainNode*& head, ChainNode* n, ChainNode* at)
{
    n->next = at;
    n->prev = at->prev;
    if (at->prev)
        at->prev->next = n;
    else
        head = n;
    at->prev = n;
}

void insert_after(ChainNode* n, ChainNode* at)
{
    n->prev = at;
    n->next = at->next;
    if (at->next) at->next->prev = n;
    at->next = n;
}

ChainNode* node_at(ChainNode* head, int pos)
{
    for (int i = 1; head && i < pos; ++i) head = head->next;
    return head;
}

ChainNode* last_node(ChainNode* head)
{
    while (head && head->next) head = head->next;
    return head;
}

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

enum Outcome { CHANGED, NO_CHANGE, STOPPED };

Outcome add_track(Request& r)
{
    if (!chain_track_valid(r.album_no, r.track_no)) return NO_CHANGE;
    const AlbumEntry& wanted = album[r.album_no].entries[r.track_no];
    ChainNode* present = r.found;
    int pos = r.found_pos;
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
            insert_before(r.head, present, walk_recent(r));
        }
        r.msg.p2 = FAILED;
        return CHANGED;
    }
    ChainNode* n = new_entry(r);
    if (!n) return STOPPED;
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

void drop_from_slots(const Request& r)
{
    TrackSlot& p = playlist_track;
    if (p.album_no == r.album_no && p.track_no == r.track_no) {
        if ((p.state == SLOT_PLIST_PREPARING || p.state == SLOT_PLIST_READY) && p.file) {
            fclose(p.file);
            p.file = nullptr;
        }
        p.state = SLOT_EMPTY;
        p.album_no = p.track_no = 0;
    }
    if (r.album_no >= FIRST_TEMPORARY) {
        AlbumEntry& e = album[r.album_no].entries[r.track_no];
        e.play_count = 0;
        e.online = 0;
        char media[64];
        snprintf(media, sizeof media, "%s/%4.4d_%2.2d.wav", "Media", r.album_no, r.track_no);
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

Outcome delete_track(Request& r)
{
    if (!r.found || (r.found_pos == 1 && r.protected_head)) return NO_CHANGE;
    unlink_node(r.head, r.found);
    free_chain(r.found);
    drop_from_slots(r);
    r.msg.p2 = 0;
    return CHANGED;
}

void swap_with_next(ChainNode*& head, ChainNode* n)
{
    ChainNode* after = n->next;
    unlink_node(head, after);
    insert_before(head, after, n);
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

// The short list of the list's first entries, as many as a message holds.
void short_list_text(Message& msg, const ChainNode* head)
{
    size_t len = 0;
    for (int i = 0; head && i < SHORT_LIST_MAX; head = head->next, ++i, len += SHORT_LINE_SIZE)
        format_short_line(*head, msg.text + len);
    msg.text[len] = '\0';
    msg.length = len;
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
        int k = (int)(n * (x / 2147483648.0));
        take(node_at(r.head, k + 1));
    }
    r.head = order;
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
    FILE* h = fopen(HISTORY_FILE, "a");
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
    if (auto_dj_state == DJ_STOPPED || auto_dj_state == DJ_STOPPING) r.msg.p2 = NO_ALBUM;
    return CHANGED;
}

bool load_queue(Request& r)
{
    char queue_path[PLAYLIST_PATH_SIZE];
    playlist_path(queue_path, QUEUE_NAME);
    FILE* f = fopen(queue_path, "r");
    if (!f) {
        int err = errno;
        mevralog("Problem opening playlist file \"%s\"for read - %s", queue_path, strerror(err));
        answer_fields(r.msg, 0, err);
        return false;
    }
    free_chain(plist_head);
    plist_head = nullptr;
    load_chain(plist_head, f);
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

Outcome keep_queue(Request& r)
{
    if (!load_queue(r)) return STOPPED;
    if (write_chain_file(r.path, plist_head) != WriteResult::ok) {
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
    if (!load_queue(r)) return STOPPED;
    // Compared with the queue as it was read, so a track the named list
    // holds twice is appended twice.
    int queued = chain_length(plist_head);
    for (ChainNode* n = r.head; n; n = n->next)
        if (!among_first(plist_head, queued, n->album_no, n->track_no))
            link_track(plist_head, n->album_no, n->track_no, n->stamp);
    check_retrieves(NO_ALBUM);
    // From here on the request is one on the queue.
    free_chain(r.head);
    r.head = plist_head;
    plist_head = nullptr;
    r.queue = true;
    snprintf(r.name, sizeof r.name, "%s", QUEUE_NAME);
    playlist_path(r.path, r.name);
    set_text(r.msg, "");
    r.msg.p2 = r.msg.p3 = 0;
    return CHANGED;
}

Outcome clear_list(Request& r)
{
    if (r.count <= 1) return NO_CHANGE;
    if (ChainNode* third = node_at(r.head, 3)) {
        third->prev->next = nullptr;
        free_chain(third);
    }
    r.msg.p2 = r.msg.p3 = 0;
    return CHANGED;
}

Outcome apply(Request& r)
{
    switch (r.code) {
    case PLIST_ADD:
    case PLIST_ADD_LOCAL: return add_track(r);
    case PLIST_DELETE: return delete_track(r);
    case PLIST_UP:
    case PLIST_DOWN:
    case PLIST_NEXT: return move_track(r);
    case PLIST_SHUFFLE: return shuffle(r);
    case PLIST_UPDATE: r.msg.p2 = r.msg.p3 = 0; return CHANGED;
    case PLIST_NOW: return now_playing(r);
    case PLIST_HISTORY: return to_history(r);
    case PLIST_APPEND: return append_to_queue(r);
    case PLIST_KEEP: return keep_queue(r);
    case PLIST_CLEAR: return clear_list(r);
    case PLIST_GET:
    case PLIST_READ: return CHANGED;
    default: return NO_CHANGE;
    }
}

bool has_immediate_answer(int code)
{
    return code != PLIST_GET && code != PLIST_READ && code != PLIST_NOW && code != PLIST_HISTORY;
}

// OFFLINE_PLIST_UPDATE for a named list: the name, then as many short lines
// as fit into a message behind it.
void offline_broadcast(const Request& r)
{
    static Message m;
    clear_message(m, OFFLINE_PLIST_UPDATE);
    size_t len = snprintf(m.text, MESSAGE_TEXT_MAX + 1, "%s\n", r.name);
    int listed = 0;
    for (const ChainNode* n = r.head; n && len + SHORT_LINE_SIZE <= MESSAGE_TEXT_MAX;
         n = n->next, len += SHORT_LINE_SIZE, ++listed)
        format_short_line(*n, m.text + len);
    m.text[len] = '\0';
    m.length = len;
    m.p3 = listed;
    send_msg(m, DEST_CLIENTS);
}

void list_announcement(Request& r)
{
    if (r.head) {
        r.msg.p2 = r.head->album_no;
        r.msg.p3 = r.head->track_no;
    }
    r.msg.code = PLIST_UPDATE;
    if (r.queue) {
        send_msg(r.msg, DEST_CLIENTS);
    } else {
        answer(r.msg);
        offline_broadcast(r);
    }
}

// Answers, rewrites and announces a changed list; 1 when the rewrite failed.
int complete(Request& r)
{
    if (has_immediate_answer(r.code)) answer(r.msg);
    if (write_chain_file(r.path, r.head) != WriteResult::ok) {
        int err = errno;
        mevralog("Playlist Changed: Problem opening playlist file \"%s\" for writing - %s", r.path,
                 strerror(err));
        answer_fields(r.msg, 0, err);
        return 1;
    }
    short_list_text(r.msg, r.head);
    switch (r.code) {
    case PLIST_NOW:
        r.msg.code = PLIST_UPDATE;
        send_msg(r.msg, DEST_CLIENTS);
        r.msg.code = PLIST_NOW;
        snprintf(r.msg.text, MESSAGE_TEXT_MAX + 1, "%d %d %d\n", playing_time, 0, 1);
        r.msg.length = strlen(r.msg.text);
        send_msg(r.msg, DEST_CLIENTS);
        break;
    case PLIST_READ:
        if (r.msg.p3 == 2) offline_broadcast(r);
        break;
    case PLIST_UPDATE: break;
    default: list_announcement(r);
    }
    if ((r.code == PLIST_GET || r.code == PLIST_READ) && r.msg.origin != 0) {
        r.msg.code = r.code;
        short_list_text(r.msg, r.head);
        send_msg(r.msg, DEST_ORIGIN);
    }
    return 0;
}

// Opens the list's file, creating it for everyone to edit when it is
// missing; false after the answer when neither works.
bool load_list(Request& r)
{
    FILE* f = fopen(r.path, "r");
    if (!f) {
        f = fopen(r.path, "w+");
        if (f && chmod(r.path, 0666) != 0)
            mevralog("Cannot change permissions on %s - %s", r.path, strerror(errno));
    }
    if (!f) {
        int err = errno;
        mevralog("Problem opening playlist file for write - %s", strerror(err));
        answer_fields(r.msg, 0, err);
        return false;
    }
    load_chain(r.head, f);
    fclose(f);
    return true;
}

void find_track(Request& r)
{
    r.count = 0;
    r.found = nullptr;
    r.found_pos = 0;
    for (ChainNode* n = r.head; n; n = n->next) {
        ++r.count;
        if (!r.found && n->album_no == r.album_no && n->track_no == r.track_no) {
            r.found = n;
            r.found_pos = r.count;
        }
    }
}

}  // namespace

int playlist_control(Message& msg)
{
    // A name that is not a plain file name of ours could reach outside
    // PlayLists; it changes nothing, like any other refused request.
    if (msg.code < PLIST_ADD || msg.code > PLIST_READ || !playlist_name_valid(msg.text)) {
        no_change_answer(msg);
        return 1;
    }
    Request r{msg, (int)msg.code, {}, {}, false, false, nullptr, 0, 0, 0, 0, nullptr, 0};
    snprintf(r.name, sizeof r.name, "%s", msg.text);
    playlist_path(r.path, r.name);
    r.queue = strcmp(r.name, QUEUE_NAME) == 0;
    r.protected_head = r.queue && auto_dj_state != DJ_STOPPED;
    if (!load_list(r)) return 0;
    r.now = time(nullptr);
    r.album_no = (int32_t)msg.p2;
    r.track_no = (int32_t)msg.p3;

    int result = 1;
    Outcome outcome = NO_CHANGE;
    if (r.album_no == FAILED) {
        set_text(msg, "");
        answer_fields(msg, FAILED, 0);
        outcome = STOPPED;
    } else {
        find_track(r);
        outcome = apply(r);
        if (outcome == NO_CHANGE) no_change_answer(msg);
        if (outcome == STOPPED) result = r.code == PLIST_HISTORY ? -1 : 0;
        if (outcome == CHANGED) result = complete(r);
    }
    // Every request on the queue leaves plist_head as the file now reads.
    if (r.queue && outcome == CHANGED && result != 0) {
        free_chain(r.head);  // the change never reached the file
        read_playlist(QUEUE_NAME);
    } else if (r.queue) {
        free_chain(plist_head);
        plist_head = r.head;
    } else {
        free_chain(r.head);
    }
    if (outcome == CHANGED && result == 0) {
        if (master && r.queue) process_playlist();
        check_retrieves(r.album_no);
    }
    return result;
}
