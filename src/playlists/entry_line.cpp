#include "playlists/entry_line.h"

#include <cstdio>

bool parse_entry_line(const char* line, int64_t& stamp, int& album_no, int& track_no)
{
    // The stamp is the line's first word and nothing but hexadecimal digits:
    // a scan's %x would also take a sign, a "0x" or leading blanks, and so
    // read numbers out of a line that is no entry.
    uint64_t value = 0;
    int digits = 0;
    for (;; ++digits) {
        char c = line[digits];
        int d = c >= '0' && c <= '9' ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
              : -1;
        if (d < 0) break;
        if (digits == 16) return false;
        value = value * 16 + static_cast<uint64_t>(d);
    }
    if (digits == 0 || (line[digits] != ' ' && line[digits] != '\t')) return false;
    if (sscanf(line + digits, " %d/%d ", &album_no, &track_no) != 2) return false;
    stamp = static_cast<int64_t>(value);
    return true;
}
