// The numbers of a playlist entry line: read in one place for the server
// and its clients (the line's format is written in playlists/chain.cpp).
#pragma once

#include <cstdint>

// Reads stamp, album and track back from an entry line the way a scan with
// "%lx %d/%d " reads them: white space may lead, the stamp is hexadecimal
// (with a sign or "0x" if a hand put one there), and white space may stand
// between the stamp and the album number.  False for a line that does not
// yield all three, or whose numbers do not fit their types.
bool parse_entry_line(const char* line, int64_t& stamp, int& album_no, int& track_no);

// Album and track of an entry line whose first word, whatever it is, only
// stands where the stamp does ("%*s %d/%d "): how a playlist is listed for a
// client that reads it without making it the queue.
bool parse_entry_track(const char* line, int& album_no, int& track_no);
