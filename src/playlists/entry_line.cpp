#include "playlists/entry_line.h"

#include <climits>

// A hand-written scan instead of sscanf: the same lines are read, but a
// number too large for its type refuses the line, where a scan would wrap
// it round (album 4294967308 would be album 12).
namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* skip_space(const char* p)
{
    while (is_space(*p)) ++p;
    return p;
}

int hex_digit(char c)
{
    return c >= '0' && c <= '9' ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
         : -1;
}

// "%lx": the end of the number, or nullptr.
const char* read_hex(const char* p, uint64_t& value)
{
    p = skip_space(p);
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    bool digits = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        digits = true;  // "0x" alone reads as 0, as the scan has it
    }
    value = 0;
    for (int d; (d = hex_digit(*p)) >= 0; ++p) {
        if (value >> 60) return nullptr;
        value = value * 16 + static_cast<uint64_t>(d);
        digits = true;
    }
    if (!digits) return nullptr;
    if (negative) value = ~value + 1;
    return p;
}

// "%d": the end of the number, or nullptr.
const char* read_int(const char* p, int& value)
{
    p = skip_space(p);
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int64_t v = 0;
    const char* digits = p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > static_cast<int64_t>(INT_MAX) + 1) return nullptr;
    }
    if (p == digits) return nullptr;
    if (negative) v = -v;
    if (v > INT_MAX) return nullptr;
    value = static_cast<int>(v);
    return p;
}

// " %d/%d" after the first word.
bool read_track(const char* p, int& album_no, int& track_no)
{
    int a, t;
    p = read_int(p, a);
    if (!p || *p != '/' || !read_int(p + 1, t)) return false;
    album_no = a;
    track_no = t;
    return true;
}

}  // namespace

bool parse_entry_line(const char* line, int64_t& stamp, int& album_no, int& track_no)
{
    uint64_t value;
    const char* p = read_hex(line, value);
    if (!p || !read_track(p, album_no, track_no)) return false;
    stamp = static_cast<int64_t>(value);
    return true;
}

bool parse_entry_track(const char* line, int& album_no, int& track_no)
{
    const char* p = skip_space(line);
    if (*p == '\0') return false;
    while (*p != '\0' && !is_space(*p)) ++p;
    return read_track(p, album_no, track_no);
}
