// Playing modes and the selection playlist as a client sees them: the mode
// names, the GET_MODE report with the track now playing, and the requests
// that change the mode or the selection.
#pragma once

#include <string>

#include "client/connection.h"
#include "client/request.h"

constexpr int MODE_COUNT = 7;
constexpr const char* mode_names[MODE_COUNT] = {"Undefined", "Console", "Jukebox", "Random",
                                                "Mixed",     "Playlist", "Play-Mixed"};
constexpr int MODE_REQUEST_BASE = 176;  // request code of mode 0; mode m is 176 + m

// The mode number of a name, letters in any case; -1 for none.
int mode_number(const std::string& name);
// The name of a mode; "mode N" for numbers outside the table.
std::string mode_name(int mode);

// The track now playing as PLIST_NOW tells it.
struct NowPlaying {
    bool playing = false;
    int album = 0;
    int track = 0;
    int remaining = 0;  // seconds still to play when the message was sent
    bool paused = false;
};
// From a PLIST_NOW message: p2, p3 and the text "remaining paused started".
NowPlaying now_playing_from(const Message& msg);

struct ModeReport {
    int mode = 0;
    std::string selection;  // the selection playlist, "" for none
    NowPlaying now;
};
// GET_MODE, then GET_PLIST: the track now playing is the PLIST_NOW that
// the server sends between the two answers, if any.
Answer get_mode(Connection& c, ModeReport& report, int timeout_ms = default_answer_ms);

enum class ModeChange {
    done,
    not_console,      // another client is the console and holds the mode
    no_such_playlist, // SET_PLIST: no playlist of that name
    too_small,        // SET_PLIST: fewer than 2 entries, or PlayLists unreadable
    no_answer,
};
ModeChange set_mode(Connection& c, int mode, int timeout_ms = default_answer_ms);
// Chooses the selection playlist; mode 0 keeps the mode, any other also sets
// it (even when the playlist is refused, as the server does).  announce
// tells every client with CHANGE MODE.  selection receives the selection in
// force afterwards.
ModeChange set_selection(Connection& c, const std::string& name, int mode, bool announce,
                         std::string& selection, int timeout_ms = default_answer_ms);
