#include "catalogue/album_text.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int MESSAGE_LINE_MAX = 87;  // characters of a message's third line parsed

}  // namespace

namespace {

char* put_text(char* p, const char* s, size_t field_size)
{
    size_t n = strnlen(s, field_size);
    memcpy(p, s, n);
    return p + n;
}

// As "%8.8lX": at least eight upper-case hexadecimal digits.
char* put_hex8(char* p, unsigned long v)
{
    char digits[16];
    int k = 0;
    do {
        digits[k++] = "0123456789ABCDEF"[v & 15];
        v >>= 4;
    } while (v);
    while (k < 8) digits[k++] = '0';
    while (k) *p++ = digits[--k];
    return p;
}

// As "%ld".
char* put_decimal(char* p, long v)
{
    unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    if (v < 0) *p++ = '-';
    char digits[24];
    int k = 0;
    do {
        digits[k++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    while (k) *p++ = digits[--k];
    return p;
}

}  // namespace

// The entry as "%s\n%s\n%s %c %8.8lX %d %8.8lX %ld\n" would print it, and cut
// to size the same way.  Written by hand: every album read and write formats
// each of its entries, and a catalogue read pays for 45,000 of them.
int format_entry(const AlbumEntry& e, char* out, int size)
{
    // An entry that never had a status (a client's text without its third
    // line) would otherwise put a NUL into the file and cut the broadcast.
    char status = e.status ? e.status : '-';
    char line[sizeof e.artist + sizeof e.title + sizeof e.duration + 96];
    char* p = put_text(line, e.artist, sizeof e.artist);
    *p++ = '\n';
    p = put_text(p, e.title, sizeof e.title);
    *p++ = '\n';
    p = put_text(p, e.duration, sizeof e.duration);
    *p++ = ' ';
    *p++ = status;
    *p++ = ' ';
    p = put_hex8(p, static_cast<unsigned long>(e.last_played));
    *p++ = ' ';
    p = put_decimal(p, e.online);
    *p++ = ' ';
    p = put_hex8(p, static_cast<unsigned long>(e.last_picked));
    *p++ = ' ';
    p = put_decimal(p, static_cast<long>(e.play_count));
    *p++ = '\n';
    int n = static_cast<int>(p - line);
    if (size <= 0) return 0;
    if (n > size - 1) n = size - 1;
    memcpy(out, line, static_cast<size_t>(n));
    out[n] = '\0';
    return n;
}

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// What scanf counts as white space.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Digits of base 16 or 10 from p, at most max of them and at least one,
// with a leading '-' when signed; false for anything else.
bool take_number(const char*& p, int base, int max, bool is_signed, long& out)
{
    bool negative = is_signed && *p == '-';
    if (negative) ++p;
    unsigned long v = 0;
    int k = 0;
    for (; k < max && (base == 16 ? is_hex(*p) : is_digit(*p)); ++k, ++p) {
        int d = *p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10;
        v = v * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
    }
    if (k == 0 || (base == 16 ? is_hex(*p) : is_digit(*p))) return false;
    out = negative ? -static_cast<long>(v) : static_cast<long>(v);
    return true;
}

// The third line as the server and its clients write it ("03:58 S 65A1B2C3 1
// 65A1B2C3 4"): single blanks, plain digits of bounded length, so that each
// number reads as the scanf line would read it.  False sends every other
// line to that scanf line.
bool parse_plain_fields(const char* p, AlbumEntry& e)
{
    const char* start = p;
    while (*p && !is_space(*p) && p - start <= 5) ++p;
    size_t n = static_cast<size_t>(p - start);
    if (n == 0 || n > 5 || *p != ' ') return false;
    ++p;
    char status = *p;
    if (status == '\0' || is_space(status) || p[1] != ' ') return false;
    p += 2;
    long last_played, online, last_picked, play_count;
    if (!take_number(p, 16, 15, false, last_played) || *p++ != ' ') return false;
    if (!take_number(p, 10, 9, true, online) || *p++ != ' ') return false;
    if (!take_number(p, 16, 15, false, last_picked) || *p++ != ' ') return false;
    if (!take_number(p, 10, 18, true, play_count)) return false;
    memcpy(e.duration, start, n);
    e.duration[n] = '\0';
    e.status = status;
    e.last_played = last_played;
    e.online = static_cast<int32_t>(online);
    e.last_picked = last_picked;
    e.play_count = play_count;
    return true;
}

}  // namespace

int parse_entry_fields(const char* line, AlbumEntry& e)
{
    // Catalogue reads parse 45,000 of these lines; scanf is the slow part.
    if (parse_plain_fields(line, e)) return 6;
    long last_played = e.last_played, last_picked = e.last_picked, play_count = e.play_count;
    int online = e.online;
    int got = sscanf(line, "%5s %c %lx %d %lx %ld", e.duration, &e.status, &last_played,
                     &online, &last_picked, &play_count);
    e.last_played = last_played;
    e.online = online;
    e.last_picked = last_picked;
    e.play_count = play_count;
    return got;
}

int duration_seconds(const char* duration)
{
    int minutes = 0, seconds = 0;
    if (sscanf(duration, "%d:%d", &minutes, &seconds) != 2 || minutes < 0 || seconds < 0) return 0;
    return minutes * 60 + seconds;
}

void copy_field(char* field, const char* from, size_t n)
{
    if (n > FIELD_MAX) n = FIELD_MAX;
    memcpy(field, from, n);
    field[n] = '\0';
}

void keep_untitled_entry(AlbumEntry& e)
{
    if (e.title[0] == '\0') strcpy(e.title, " ");
}

int parse_album_text(const char* text, size_t len, AlbumEntry* entries, int max)
{
    const char* p = text;
    const char* end = text + strnlen(text, len);

    // One line from p: its start and length; p moves past its newline.
    auto next_line = [&](const char*& start) {
        start = p;
        const char* nl = static_cast<const char*>(memchr(p, '\n', end - p));
        size_t n = (nl ? nl : end) - p;
        p = nl ? nl + 1 : end;
        return n;
    };

    int i = 0;
    while (p < end && i < max) {
        AlbumEntry& e = entries[i];
        const char* start;
        size_t n = next_line(start);
        copy_field(e.artist, start, n);
        // A text that ends after an artist line holds no more entries.
        if (p >= end) {
            e.title[0] = '\0';
            break;
        }
        n = next_line(start);
        copy_field(e.title, start, n);
        keep_untitled_entry(e);
        n = next_line(start);
        char line[MESSAGE_LINE_MAX + 1];
        if (n > MESSAGE_LINE_MAX) n = MESSAGE_LINE_MAX;
        memcpy(line, start, n);
        line[n] = '\0';
        parse_entry_fields(line, e);
        ++i;
    }
    return i;
}
