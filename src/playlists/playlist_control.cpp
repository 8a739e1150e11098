#include "playlists/playlist_control.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cd/retrieval.h"
#include "dj/track_slot.h"
#include "playlists/playlist_request.h"
#include "playlists/progression.h"
#include "server/log.h"
#include "server/root_file.h"
#include "server/send.h"
#include "server/startup.h"

namespace plist {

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

// The short list of the list's first entries, as many as a message holds.
void short_list_text(Message& msg, const ChainNode* head)
{
    size_t len = 0;
    for (int i = 0; head && i < SHORT_LIST_MAX; head = head->next, ++i, len += SHORT_LINE_SIZE)
        format_short_line(*head, msg.text + len);
    msg.text[len] = '\0';
    msg.length = len;
}

namespace {

void no_change_answer(Message& msg)
{
    msg.p2 = FAILED;
    msg.p3 = NO_CHANGE_P3;
    set_text(msg, "");
    answer(msg);
    check_retrieves(NO_ALBUM);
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
    if (write_chain_file(r.path, r.head, &r.kept) != WriteResult::ok) {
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
    FILE* f = open_root_file(r.path);
    if (!f) {
        f = create_root_file(r.path);
        if (f && chmod(r.path, 0666) != 0)
            mevralog("Cannot change permissions on %s - %s", r.path, strerror(errno));
    }
    if (!f) {
        int err = errno;
        mevralog("Problem opening playlist file for write - %s", strerror(err));
        answer_fields(r.msg, 0, err);
        return false;
    }
    load_chain(r.head, f, &r.kept);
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

// The requests with which a client may put another entry first.
bool reorders(int code)
{
    switch (code) {
    case PLIST_ADD:
    case PLIST_ADD_LOCAL:
    case PLIST_UP:
    case PLIST_DOWN:
    case PLIST_NEXT:
    case PLIST_SHUFFLE:
    case PLIST_CLEAR: return true;
    default: return false;
    }
}

}  // namespace

}  // namespace plist

int playlist_control(Message& msg)
{
    using namespace plist;
    // A name that is not a plain file name of ours could reach outside
    // PlayLists; it changes nothing, like any other refused request.
    if (msg.code < PLIST_ADD || msg.code > PLIST_READ || !playlist_name_valid(msg.text)) {
        no_change_answer(msg);
        return 1;
    }
    Request r{msg, (int)msg.code, {}, {}, false, false, nullptr, 0, 0, 0, 0, nullptr, 0, {}};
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
        if (master && r.queue) {
            // Only a client's reordering: the track played moving to the
            // history leaves the entry measured to follow where it was.
            if (reorders(r.code)) follow_queue_order();
            process_playlist();
        }
        check_retrieves(r.album_no);
    }
    return result;
}
