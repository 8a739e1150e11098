// The control script of a Snapcast stream: snapserver starts it (the
// controlscript of the stream source) and speaks JSON-RPC with it, one
// message a line, on its standard input and output.  It follows the Mevra
// server on a connection of its own and tells Snapcast what plays (title,
// artist, album, art) and whether it is paused; Snapcast's play, pause,
// skip and stop become the server's GO, PAUSE, SKIP and STOP.
#pragma once

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "cast/settings.h"
#include "cast/track_info.h"

// The properties Snapcast is told (Plugin.Stream.Player.Properties).
nlohmann::json snapcast_properties(const TrackInfo& now, bool paused, bool connected,
                                   const std::string& art_url);

// What one request line from snapserver asks; the answer to write back, and
// the server request to make (0 for none) in request_code.
nlohmann::json snapcast_answer(const std::string& line, const TrackInfo& now, bool paused,
                               bool connected, const std::string& art_url, int& request_code);

// Runs until snapserver closes our standard input; the exit status.
int run_snapcast_control(const CastSettings& settings, const std::atomic<bool>& stop);
