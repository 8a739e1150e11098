// The numbers of a playlist entry line: read in one place for the server
// and its clients (the line's format is written in playlists/chain.cpp).
#pragma once

#include <cstdint>

// Reads stamp, album and track back from an entry line; false for a line
// that does not yield all three.
bool parse_entry_line(const char* line, int64_t& stamp, int& album_no, int& track_no);
