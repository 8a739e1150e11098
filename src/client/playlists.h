// The queue and the named playlists as a client sees them: their short
// lists, reading a list without disturbing it, the names of the playlists,
// the editing requests with what their answers mean, and playing a track
// at once.
#pragma once

#include <string>
#include <vector>

#include "client/connection.h"
#include "client/request.h"

constexpr const char* QUEUE_NAME = "current.lst";  // the DJ's queue among the playlists

struct ListEntry {
    int album = 0;
    int track = 0;
    bool operator==(const ListEntry&) const = default;
};

// A short list: one "AAAA TT\n" line of 8 characters per entry.
std::vector<ListEntry> parse_short_list(const char* text, size_t length);

// An offline list (OFFLINE_PLIST_UPDATE, the OFFLINE_PLIST_READ answer):
// the playlist's name, a line feed, then its short list.
struct OfflineList {
    std::string name;
    std::vector<ListEntry> entries;
};
OfflineList parse_offline_list(const char* text, size_t length);

// A playlist name the server accepts: a plain file name of 1..79 characters.
bool plain_playlist_name(const std::string& name);

enum class ListRead { found, missing, failed };
// The entries of a playlist file (the queue too), read as they are without
// rewriting the file or announcing anything.
ListRead read_playlist(Connection& c, const std::string& name, std::vector<ListEntry>& entries,
                       int timeout_ms = default_answer_ms);

// The names of the playlists, the queue's among them, in ascending order.
bool list_playlists(Connection& c, std::vector<std::string>& names,
                    int timeout_ms = default_answer_ms);

// What the playlist handler made of an editing request.
enum class Edit {
    done,             // changed, rewritten and announced
    already_present,  // PLIST_ADD: the track was there and was moved up (or stayed)
    no_change,        // refused: not found, not possible, or under the playing track
    failed,           // the server could not read or write the file (error holds errno)
    no_answer,        // the connection failed or the answer did not come
};
struct EditResult {
    Edit outcome = Edit::no_answer;
    int error = 0;
    std::string text;  // PLIST_SHUFFLE: the new short list
};

// Sends a playlist request (PLIST_ADD, PLIST_DELETE, PLIST_UP, PLIST_DOWN,
// PLIST_NEXT, PLIST_SHUFFLE, PLIST_APPEND, PLIST_KEEP, PLIST_CLEAR) for the
// track album/track of the playlist name and classifies the answer.
// PLIST_KEEP always gets the no-change answer when the list was saved; it
// is reported as done.
EditResult edit_playlist(Connection& c, int code, const std::string& name, int album, int track,
                         int timeout_ms = default_answer_ms);

// Deletes a named playlist (the server announces it with an
// OFFLINE_PLIST_UPDATE whose p3 is 65535).  The server echoes the request
// whether or not the file was there.
bool delete_playlist(Connection& c, const std::string& name, int timeout_ms = default_answer_ms);

// What became of a request to play a track at once.
enum class PlayNow {
    next,           // it is next (or already playing); nothing else played, so nothing was skipped
    skipped,        // it is next and the track that played was skipped
    no_such_track,  // it was not queued and the catalogue has no such track
    not_queued,     // it was not queued and the server would not add it
    failed,         // the server could not rewrite the queue (error holds errno)
    no_answer,      // a request went unanswered (request names it)
};
struct PlayNowResult {
    PlayNow outcome = PlayNow::no_answer;
    int error = 0;
    const char* request = "";  // the request that went unanswered
};
// The server has no such request: the track is added to the queue when it
// is not there, moved next (second under a playing track), and the playing
// track, if it is another, is skipped so that the DJ moves on to it.
PlayNowResult play_now(Connection& c, ListEntry track, int timeout_ms = default_answer_ms);
