// Text files of the server read line by line (HISTORY), and the lines of
// the play history and of playlist files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/connection.h"
#include "client/request.h"

constexpr const char* HISTORY_FILE = "history.hst";  // in the server's root

// Every line of a text file of the server (a path in its root or
// absolute), up to the first empty line, where the server stops.  The
// server reads one such file at a time for all its clients.
bool read_text_file(Connection& c, const std::string& path, std::vector<std::string>& lines,
                    int timeout_ms = default_answer_ms);

// One entry line of a playlist file or of the history: the stamp, the
// track and the texts it was written with.
struct EntryLine {
    int64_t stamp = 0;  // seconds since the epoch: added, or in the history the end of the play
    int album = 0;
    int track = 0;
    std::string artist, title, duration;
};
bool parse_entry_line(const std::string& line, EntryLine& entry);
