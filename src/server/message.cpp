/*
 * Turns messages into the bytes that travel on the sockets and back again. Incoming bytes take one
 * of two paths: read_message blocks and waits a bounded time for the rest of a split message,
 * while the read_arrived pair takes only what is already there and leaves its progress in the
 * caller's counter. Both paths pass the header through take_header, which must succeed before any
 * text is read, because its length check keeps the text inside msg.text. Nothing is remembered
 * here between calls.
 */
#include "server/message.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/clock.h"

namespace {

struct CodeName {
    int code;
    const char* name;
};

// The message log's names; codes missing here are logged by number.
constexpr CodeName code_names[] = {
    {ALBUM_READ, "ALBUM_READ"}, {ALBUM_WRITE, "ALBUM_WRITE"},
    {ALBUM_DELETE, "ALBUM_DELETE"}, {ALBUM_DELETED, "ALBUM_DELETED"},
    {ALBUM_TEMP, "ALBUM_TEMP"}, {ALBUM_NEW, "ALBUM_NEW"}, {REFRESH, "REFRESH"},
    {ALBUM_WRITTEN, "ALBUM_WRITTEN"}, {ALBUM_CHANGE, "ALBUM_CHANGE"},
    {HISTORY, "HISTORY"}, {DIRLIST, "DIRLIST"}, {GETTIME, "GETTIME"},
    {RESET, "RESET"}, {DELETE, "DELETE"},
    {PLIST_ADD, "PLIST_ADD"}, {PLIST_DELETE, "PLIST_DELETE"},
    {PLIST_ADD_LOCAL, "PLIST_ADD_LOCAL"}, {PLIST_UP, "PLIST_UP"},
    {PLIST_DOWN, "PLIST_DOWN"}, {PLIST_NEXT, "PLIST_NEXT"},
    {PLIST_SHUFFLE, "PLIST_SHUFFLE"}, {PLIST_UPDATE, "PLIST_UPDATE"},
    {PLIST_NOW, "PLIST_NOW"}, {PLIST_HISTORY, "PLIST_HISTORY"},
    {PLIST_APPEND, "PLIST_APPEND"}, {PLIST_KEEP, "PLIST_KEEP"},
    {PLIST_CLEAR, "PLIST_CLEAR"}, {PLIST_GET, "PLIST_GET"},
    {PLIST_READ, "PLIST_READ"},
    {VOLUME, "VOLUME"}, {PAUSED, "PAUSED"},
    {GO, "GO"}, {PAUSE, "PAUSE"}, {SKIP, "SKIP"}, {STOP, "STOP"},
    {CANCEL, "CANCEL"}, {TRACK_PICKED, "TRACK_PICKED"},
    {TRACK_PREPARED, "TRACK_PREPARED"}, {TRACK_PLAYED, "TRACK_PLAYED"},
    {PULSE_ERROR, "PULSE_ERROR"}, {CD_EMPTY, "CD_EMPTY"}, {CD_READY, "CD_READY"},
    {RIP_DONE, "RIP_DONE"}, {INPUT, "INPUT"},
    {UNPLAYABLE, "UNPLAYABLE"}, {OFFLINE, "OFFLINE"}, {SHORTLIST, "SHORTLIST"},
    {DONOTPLAY, "DONOTPLAY"}, {NO_SELECT, "NO_SELECT"},
    {LINK_TRACK, "LINK_TRACK"}, {LINK_QUERY, "LINK_QUERY"},
    {RET_REQ, "RET_REQ"}, {CD_LOADED, "CD_LOADED"}, {CANCELLED, "CANCELLED"},
    {EXOCD, "EXOCD"}, {RET_PROG, "RET_PROG"}, {RET_DONE, "RET_DONE"},
    {RET_FINAL, "RET_FINAL"}, {RET_FAILED, "RET_FAILED"},
    {KNOWN_CD, "KNOWN_CD"}, {FREEDB, "FREEDB"}, {CD_EJECT, "CD_EJECT"},
    {RET_CHECK, "RET_CHECK"}, {AUDIO, "AUDIO"}, {WRITE_CD, "WRITE_CD"},
    {CDW_DONE, "CDW_DONE"}, {CLIENT_OPEN, "CLIENT_OPEN"},
    {OFFLINE_PLIST_READ, "OFFLINE_PLIST_READ"},
    {OFFLINE_PLIST_UPDATE, "OFFLINE_PLIST_UPDATE"},
    {REBOOT, "REBOOT"}, {SHUTDOWN, "SHUTDOWN"}, {STOP_SERVICE, "STOP_SERVICE"},
    {CONSOLE, "CONSOLE"}, {JUKEBOX, "JUKEBOX"}, {RANDOM, "RANDOM"},
    {MIXED, "MIXED"}, {PLAYLST, "PLAYLST"}, {PLAYMIXED, "PLAYMIXED"},
    {GET_MODE, "GET_MODE"}, {CHANGE_MODE, "CHANGE MODE"},
    {SET_PLIST, "SET_PLIST"}, {GET_PLIST, "GET_PLIST"},
    {CD_WAITING, "CD WAITING"},
    {ART_READ, "ART_READ"}, {ART_WRITE, "ART_WRITE"}, {ART_WRITTEN, "ART_WRITTEN"},
};

// The rest of a message once its header has arrived.  A peer that stalls
// longer than text_wait_ms is treated as gone, so that it cannot hold up
// every other connection.
bool read_text(int fd, char* out, uint32_t length)
{
    // Fixed once for the whole read, so a peer that sends one byte at a time cannot stretch the
    // wait.
    long deadline = monotonic_ms() + text_wait_ms;
    uint32_t got = 0;
    while (got < length) {
        long left = deadline - monotonic_ms();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        // After a signal the loop works out the remaining time afresh, so interruptions do not
        // lengthen the wait.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = read(fd, out + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed its end before all the bytes came.
        if (n <= 0) return false;
        got += static_cast<uint32_t>(n);
    }
    // A length of 0 gets here without touching the socket. The bytes carry no terminator; the
    // caller adds it.
    return true;
}

}  // namespace

// A linear search of the table. TRACK_READ (26), for example, has no entry and gives nullptr, so
// callers must be ready for that.
const char* code_log_name(uint64_t code)
{
    for (const CodeName& c : code_names)
        if (static_cast<uint64_t>(c.code) == code) return c.name;
    return nullptr;
}

void format_header(char* out, uint64_t code, int64_t p1, int64_t p2, int64_t p3,
                   uint32_t length)
{
    // The widths are minimums that add up to 23 with the five spaces: 2 + 4 * 4 + 5. Code 16 with
    // p1 0, p2 5, p3 2 and length 3 gives "10 0000 0005 0002 0003 ". A wider value would push the
    // later fields along, and snprintf cuts at 23 characters, so values must fit their fields.
    snprintf(out, MESSAGE_HEADER_SIZE + 1, "%2.2lx %4.4lx %4.4lx %4.4lx %4.4x ",
             static_cast<unsigned long>(code), static_cast<unsigned long>(p1),
             static_cast<unsigned long>(p2), static_cast<unsigned long>(p3),
             length);
}

// Collects all five numbers before it touches msg, so a header that fails to parse leaves msg as
// it was.
bool parse_header(const char* header, Message& msg)
{
    uint64_t values[5];
    const char* p = header;
    const char* end = header + MESSAGE_HEADER_SIZE;
    for (uint64_t& value : values) {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        int digits = 0;
        value = 0;
        for (; p < end; ++p, ++digits) {
            int d;
            if (*p >= '0' && *p <= '9') d = *p - '0';
            else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
            else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
            else break;
            // Eight digits fill 32 bits, so the cast of the length below loses nothing.
            if (digits >= 8) return false;
            value = value * 16 + d;
        }
        // Catches both a header that ends early and a stray character: in "1g" the 1 is taken,
        // then the next number starts at g and finds no digit.
        if (digits == 0) return false;
    }
    msg.code = values[0];
    msg.p1 = static_cast<int64_t>(values[1]);
    msg.p2 = static_cast<int64_t>(values[2]);
    msg.p3 = static_cast<int64_t>(values[3]);
    msg.length = static_cast<uint32_t>(values[4]);
    return true;
}

size_t encode_message(Message& msg, char* out)
{
    // Whatever length the caller left in msg is replaced by the text's real one.
    msg.length = static_cast<uint32_t>(strnlen(msg.text, MESSAGE_TEXT_MAX));
    format_header(out, msg.code, msg.p1, msg.p2, msg.p3, msg.length);
    // The first text byte replaces the terminator that format_header wrote at index 23.
    memcpy(out + MESSAGE_HEADER_SIZE, msg.text, msg.length);
    out[MESSAGE_HEADER_SIZE + msg.length] = '\0';
    // The terminator is not counted, so it does not go on the wire.
    return MESSAGE_HEADER_SIZE + msg.length;
}

// origin is left alone, and of the text only the first byte is reset.
void clear_message(Message& msg, int code)
{
    msg.code = static_cast<uint64_t>(code);
    msg.p1 = msg.p2 = msg.p3 = 0;
    msg.length = 0;
    msg.text[0] = '\0';
}

void set_text(Message& msg, const char* text)
{
    size_t n = strnlen(text, MESSAGE_TEXT_MAX);
    // memmove allows text to point into msg.text itself. msg.length is not updated here;
    // encode_message sets it.
    memmove(msg.text, text, n);
    msg.text[n] = '\0';
}

// The first read waits as long as the descriptor does; the time limit applies only once part of a
// header has come.
bool read_header(int fd, Message& msg, int& bytes_read, char* header_out)
{
    char header[MESSAGE_HEADER_SIZE + 1];
    ssize_t n = read(fd, header, MESSAGE_HEADER_SIZE);
    bytes_read = static_cast<int>(n);
    // A network may split a header too (a Local's link to its Master): the
    // rest is waited for as a text is.
    if (n > 0 && n < MESSAGE_HEADER_SIZE &&
        read_text(fd, header + n, static_cast<uint32_t>(MESSAGE_HEADER_SIZE - n)))
        n = MESSAGE_HEADER_SIZE;
    // If the rest never came, n is still the first read's count, so the string ends after those
    // bytes; an error or end of file gives an empty string.
    header[n > 0 ? n : 0] = '\0';
    // Copied before the checks, so that the caller can log a header that is refused.
    if (header_out) memcpy(header_out, header, sizeof header);
    if (n != MESSAGE_HEADER_SIZE) return false;
    return take_header(header, fd, msg);
}

// On a refusal after parsing, msg already holds the new numbers, but origin and text are
// untouched.
bool take_header(const char* header, int fd, Message& msg)
{
    if (!parse_header(header, msg) || msg.length > MESSAGE_TEXT_MAX) return false;
    // Five numbers packed into 23 characters may hold one wider than its
    // field; an answer that carried it back (an echo) would have a longer
    // header and shift every later byte of the stream it goes on.
    if (msg.code > 0xff || msg.p1 > 0xffff || msg.p2 > 0xffff || msg.p3 > 0xffff) return false;
    msg.origin = fd;
    msg.text[0] = '\0';
    return true;
}

// got must be 0 for a new header and be passed back unchanged after partial: with 10 bytes held,
// the next call asks for the remaining 13.
TextRead read_arrived_header(int fd, char* header, int& got)
{
    while (got < MESSAGE_HEADER_SIZE) {
        ssize_t n = recv(fd, header + got, static_cast<size_t>(MESSAGE_HEADER_SIZE - got), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // End of file counts as failed even when part of the header is held.
        if (n <= 0) return TextRead::failed;
        got += static_cast<int>(n);
    }
    header[got] = '\0';
    return got == MESSAGE_HEADER_SIZE ? TextRead::complete : TextRead::partial;
}

TextRead read_arrived_text(int fd, Message& msg, uint32_t& got)
{
    // An empty text skips the loop and is complete at once, with no recv whose 0 would look like a
    // closed connection.
    while (got < msg.length) {
        ssize_t n = recv(fd, msg.text + got, msg.length - got, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TextRead::partial;
        if (n <= 0) return TextRead::failed;
        got += static_cast<uint32_t>(n);
    }
    // Stays inside the array because take_header has refused lengths above MESSAGE_TEXT_MAX.
    msg.text[msg.length] = '\0';
    return TextRead::complete;
}

bool read_message(int fd, Message& msg, int& bytes_read, char* header_out)
{
    if (!read_header(fd, msg, bytes_read, header_out)) return false;
    if (msg.code == CLIENT_OPEN) return true;
    if (!read_text(fd, msg.text, msg.length)) return false;
    msg.text[msg.length] = '\0';
    return true;
}
