// The parts of one playlist request shared by the command rules and the
// request's completion.  Internal to the playlist handler.
#pragma once

#include <cstdint>

#include "playlists/chain.h"
#include "playlists/playlist_file.h"
#include "server/message.h"

namespace plist {

constexpr int64_t NO_CHANGE_P3 = 99;  // p3 of the no-change answer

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
    KeptLines kept;        // the lines of its file that hold no entry, for the rewrite
};

enum Outcome { CHANGED, NO_CHANGE, STOPPED };

// Answers go to the sender, and only when there is one (origin 0 is the
// server's own request).
void answer(Message& msg);
void answer_fields(Message& msg, int64_t p2, int64_t p3);
// The list's first entries as the short list in msg's text, as many as fit.
void short_list_text(Message& msg, const ChainNode* head);

// The rule of each code on the request's list.
Outcome add_track(Request& r);         // PLIST_ADD, PLIST_ADD_LOCAL
Outcome delete_track(Request& r);      // PLIST_DELETE
Outcome move_track(Request& r);        // PLIST_UP, PLIST_DOWN, PLIST_NEXT
Outcome shuffle(Request& r);           // PLIST_SHUFFLE
Outcome now_playing(Request& r);       // PLIST_NOW
Outcome to_history(Request& r);        // PLIST_HISTORY
Outcome append_to_queue(Request& r);   // PLIST_APPEND
Outcome keep_queue(Request& r);        // PLIST_KEEP
Outcome clear_list(Request& r);        // PLIST_CLEAR

}  // namespace plist
