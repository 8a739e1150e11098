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

int parse_entry_fields(const char* line, AlbumEntry& e)
{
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
