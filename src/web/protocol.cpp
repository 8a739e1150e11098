/*
 * Turns the server's plain texts into values with sscanf and maps broadcast codes to event names
 * for the pages. parse_offline_list cuts off the first line and hands the rest to
 * parse_short_list; no state is kept between calls.
 */
#include "web/protocol.h"

#include <cstdio>
#include <cstring>

#include "server/message.h"

std::vector<TrackRef> parse_short_list(const char* text, size_t len)
{
    std::vector<TrackRef> out;
    size_t at = 0;
    while (at < len) {
        // The text needs no terminating zero: the search stops at len, and a last line without a
        // line feed ends there.
        const char* nl = static_cast<const char*>(memchr(text + at, '\n', len - at));
        size_t end = nl ? static_cast<size_t>(nl - text) : len;
        char line[32];
        // A longer line is cut to 31 characters for sscanf, but the next one still starts after
        // its real end.
        size_t n = std::min(end - at, sizeof line - 1);
        memcpy(line, text + at, n);
        line[n] = '\0';
        int album, track;
        if (sscanf(line, "%d %d", &album, &track) == 2) out.push_back({album, track});
        at = end + 1;
    }
    return out;
}

bool parse_offline_list(const char* text, size_t len, std::string& name,
                        std::vector<TrackRef>& entries)
{
    const char* nl = static_cast<const char*>(memchr(text, '\n', len));
    if (!nl) return false;
    name.assign(text, static_cast<size_t>(nl - text));
    size_t at = static_cast<size_t>(nl - text) + 1;
    entries = parse_short_list(text + at, len - at);
    return true;
}

bool parse_now_report(const char* text, NowReport& out)
{
    int remaining, paused, started;
    // Unlike the lists, this text must end in a zero. out stays untouched unless all three numbers
    // are read.
    if (sscanf(text, "%d %d %d", &remaining, &paused, &started) != 3) return false;
    out.remaining = remaining;
    out.paused = paused != 0;
    out.started = started != 0;
    return true;
}

const char* broadcast_event_name(uint64_t code)
{
    switch (code) {
    case ALBUM_WRITTEN: return "album";
    case ALBUM_DELETED: return "album_deleted";
    case PLIST_UPDATE: return "queue";
    case PLIST_NOW: return "now";
    case OFFLINE_PLIST_UPDATE: return "playlist";
    case CHANGE_MODE: return "mode";
    case CD_EMPTY: case KNOWN_CD: case EXOCD: case CD_WAITING: return "disc";
    case RET_REQ: case CD_LOADED: case CANCELLED: case RET_PROG: case RET_DONE:
    case RET_FINAL: case RET_FAILED: return "retrieval";
    case ALERT: return "alert";
    case SERVICE_STOPPED: return "service";
    default: return "message";
    }
}
