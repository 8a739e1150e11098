// The few protocol texts the gateway reads besides the album text: the short
// list of a playlist, the offline list (a name in front of a short list), the
// PLIST_NOW report of the playing track, and a name for every broadcast.
// (The command-line client is adding shared copies of these to client/;
// until they land the gateway keeps its own here.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TrackRef {
    int album;
    int track;
    bool operator==(const TrackRef&) const = default;
};

// One entry per 8-character line "AAAA TT\n"; lines that do not hold two
// numbers are skipped.
std::vector<TrackRef> parse_short_list(const char* text, size_t len);

// The offline list: the playlist name, a line feed, then the short list.
// False when there is no line feed.
bool parse_offline_list(const char* text, size_t len, std::string& name,
                        std::vector<TrackRef>& entries);

// The text of a PLIST_NOW message: "remaining paused started\n".
struct NowReport {
    int remaining = 0;  // seconds still to play
    bool paused = false;
    bool started = false;  // 1 when the player has just started the track
};
bool parse_now_report(const char* text, NowReport& out);

// A lower-case name for what a broadcast tells, used as the event name
// ("queue", "album", "now", ...); "message" for codes without one.
const char* broadcast_event_name(uint64_t code);
