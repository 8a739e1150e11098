#include "server/message.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "server/log.h"
#include "server/service.h"
#include "server/startup.h"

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
};

// One encode buffer for every send: sends never overlap in one process.
char send_buffer[MESSAGE_HEADER_SIZE + MESSAGE_TEXT_MAX + 1];

bool write_all_at_once(int fd, const char* buf, size_t n)
{
    ssize_t written = write(fd, buf, n);
    return written == static_cast<ssize_t>(n);
}

bool qualifies(const ClientSlot& slot, int dest, int64_t origin)
{
    if (!slot.in_use) return false;
    if (dest == DEST_OTHERS) return slot.fd != origin;
    return !slot.audio;  // DEST_CLIENTS, and DEST_CONSOLE without a console
}

int broadcast(const char* buf, size_t n, int dest, int64_t origin)
{
    for (const ClientSlot& slot : clients) {
        if (qualifies(slot, dest, origin) && !write_all_at_once(slot.fd, buf, n))
            return -1;
    }
    return 0;
}

}  // namespace

const char* code_log_name(uint64_t code)
{
    for (const CodeName& c : code_names)
        if (static_cast<uint64_t>(c.code) == code) return c.name;
    return nullptr;
}

void format_header(char* out, uint64_t code, int64_t p1, int64_t p2, int64_t p3,
                   uint32_t length)
{
    snprintf(out, MESSAGE_HEADER_SIZE + 1, "%2.2lx %4.4lx %4.4lx %4.4lx %4.4x ",
             static_cast<unsigned long>(code), static_cast<unsigned long>(p1),
             static_cast<unsigned long>(p2), static_cast<unsigned long>(p3),
             length);
}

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
            if (digits >= 8) return false;
            value = value * 16 + d;
        }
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
    msg.length = static_cast<uint32_t>(strnlen(msg.text, MESSAGE_TEXT_MAX));
    format_header(out, msg.code, msg.p1, msg.p2, msg.p3, msg.length);
    memcpy(out + MESSAGE_HEADER_SIZE, msg.text, msg.length);
    out[MESSAGE_HEADER_SIZE + msg.length] = '\0';
    return MESSAGE_HEADER_SIZE + msg.length;
}

int send_msg(Message& msg, int dest)
{
    signal(SIGPIPE, SIG_IGN);
    size_t n = encode_message(msg, send_buffer);

    int fd;
    switch (dest) {
    case DEST_CLIENTS:
    case DEST_OTHERS:
        return broadcast(send_buffer, n, dest, msg.origin);
    case DEST_CONSOLE:
        if (console_fd == 0) return broadcast(send_buffer, n, dest, msg.origin);
        fd = console_fd;
        break;
    case DEST_MASTER:
        if (master) return 0;
        fd = master_sock;
        break;
    case DEST_ORIGIN:
        fd = static_cast<int>(msg.origin);
        break;
    default:
        fd = dest;
        break;
    }
    if (write_all_at_once(fd, send_buffer, n)) return 0;

    mevralog("Client(%d) fd=%d Write to Socket failed (3) - %s", dest,
             static_cast<int>(msg.origin), strerror(errno));
    pr_msg(5433, msg);
    if (dest == DEST_ORIGIN) drop_client(static_cast<int>(msg.origin));
    return -1;
}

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
    memmove(msg.text, text, n);
    msg.text[n] = '\0';
}
