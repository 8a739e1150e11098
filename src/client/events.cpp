/*
 * Turns one server broadcast into an Event: a kind word and numbers for programs, and a sentence
 * for people. describe_broadcast() switches on the message code, and the helpers above it word the
 * parts that several codes share. The optional AlbumCache supplies artists and titles and may read
 * an album from the server to do so. It is also kept current here, as broadcasts of written or
 * deleted albums make it forget its copy.
 */
#include "client/events.h"

#include <cstdio>
#include <cstring>

#include "client/modes.h"
#include "client/playlists.h"

namespace {

// Album 12, track 3 gives "0012/03"; larger numbers widen the label and are not cut.
std::string number_label(int album, int track)
{
    char out[32];
    snprintf(out, sizeof out, "%04d/%02d", album, track);
    return out;
}

// A code without a log name is shown as its decimal number.
std::string code_name_of(uint64_t code)
{
    const char* name = code_log_name(code);
    return name ? name : std::to_string(code);
}

// What the freedb result in an identification report says.
std::string freedb_result(int result)
{
    // 1 gives "1 freedb match", 3 gives "3 freedb matches", and a negative result such as -2 is
    // shown as a failed lookup with its number.
    if (result >= 1) return std::to_string(result) + " freedb match" + (result == 1 ? "" : "es");
    if (result == 0) return "no freedb match";
    return "freedb lookup failed (" + std::to_string(result) + ")";
}

}  // namespace

// Without a cache, or when the cache does not find the track, the label is the number alone, so
// callers need not check for either.
std::string track_label(int album, int track, AlbumCache* cache)
{
    std::string label = number_label(album, track);
    if (const AlbumEntry* e = cache ? cache->track(album, track) : nullptr)
        label += std::string(" ") + e->artist + " - " + e->title;
    return label;
}

Event describe_broadcast(const Message& msg, AlbumCache* cache)
{
    Event ev;
    ev.code_name = code_name_of(msg.code);
    // Most codes carry an album and a track in p2 and p3, but not all: for CHANGE_MODE album holds
    // the mode, and for a disc report track holds the lookup's result.
    int album = static_cast<int>(msg.p2), track = static_cast<int>(msg.p3);
    auto about_track = [&](const char* kind, const std::string& what) {
        ev.kind = kind;
        ev.album = album;
        ev.track = track;
        ev.description = what + " " + track_label(album, track, cache);
    };

    switch (msg.code) {
    case PLIST_NOW: {
        NowPlaying now = now_playing_from(msg);
        if (track == 0) {
            // A skip tells the other clients that the track fades out.
            ev.kind = "skipped";
            ev.description = "the playing track is skipped";
            break;
        }
        about_track("playing", now.paused ? "paused" : "playing");
        // Appended after about_track(), which assigns the description afresh.
        ev.description += " (" + format_duration(now.remaining) + " left)";
        break;
    }
    case PLIST_UPDATE: {
        auto entries = parse_short_list(msg.text, msg.length);
        ev.kind = "queue";
        ev.count = static_cast<int>(entries.size());
        ev.description = "queue: " + std::to_string(entries.size()) + " track" +
                         (entries.size() == 1 ? "" : "s");
        // An empty queue is described as "queue: 0 tracks", with the event's album and track left
        // at their defaults.
        if (!entries.empty()) {
            ev.album = entries[0].album;
            ev.track = entries[0].track;
            ev.description += ", first " + track_label(ev.album, ev.track, cache);
        }
        break;
    }
    case OFFLINE_PLIST_UPDATE: {
        OfflineList list = parse_offline_list(msg.text, msg.length);
        ev.kind = "playlist";
        ev.text = list.name;
        // FAILED in p3 marks a deletion; the list's name still comes from the text, but no count
        // is set.
        if (msg.p3 == FAILED) {
            ev.description = "playlist " + list.name + " deleted";
        } else {
            ev.count = static_cast<int>(list.entries.size());
            ev.description = "playlist " + list.name + ": " + std::to_string(list.entries.size()) +
                             " track" + (list.entries.size() == 1 ? "" : "s");
        }
        break;
    }
    case ALBUM_WRITTEN: {
        ev.kind = "album";
        ev.album = album;
        // The held copy is out of date now, and the next lookup reads the album again. Pointers
        // obtained earlier from the cache for this album end here.
        if (cache) cache->forget(album);
        ClientAlbum a = album_from_text(album, msg.text, msg.length);
        char head[16];
        snprintf(head, sizeof head, "album %04d", album);
        ev.description = head;
        // header() needs at least one entry, so a text that yields none is reported by number
        // only. Otherwise the counts read like "3/10 tracks online".
        if (!a.entries.empty()) {
            ev.count = a.track_count();
            ev.description += std::string(" written: ") + a.header().artist + " - " +
                              a.header().title + ", " + std::to_string(a.online_tracks()) + "/" +
                              std::to_string(a.track_count()) + " tracks online";
        } else {
            ev.description += " written";
        }
        break;
    }
    case ALBUM_DELETED: {
        // Otherwise later labels would go on naming tracks of an album that is gone.
        if (cache) cache->forget(album);
        char head[32];
        snprintf(head, sizeof head, "album %04d deleted", album);
        ev.kind = "album-deleted";
        ev.album = album;
        ev.description = head;
        break;
    }
    case CHANGE_MODE:
        ev.kind = "mode";
        // Ends at the first zero byte or at the message's length, whichever comes first, so no
        // padding gets into the event's text.
        ev.text.assign(msg.text, strnlen(msg.text, msg.length));
        ev.description = "mode " + mode_name(album);
        if (!ev.text.empty()) ev.description += ", selection " + ev.text;
        break;
    case CD_EMPTY:
        ev.kind = "cd";
        ev.description = "the CD drive is empty";
        break;
    case KNOWN_CD:
    case EXOCD:
    case CD_WAITING: {
        ev.kind = "cd";
        ev.text.assign(msg.text, strnlen(msg.text, msg.length));
        std::string disc = "disc " + ev.text;
        // A p2 other than 0 is the album the disc was identified as. Its artist and title are
        // added only when the cache can supply them.
        if (album != 0) {
            ev.album = album;
            char a[16];
            snprintf(a, sizeof a, "%04d", album);
            const ClientAlbum* known = cache ? cache->find(album) : nullptr;
            ev.description = disc + " is album " + a;
            if (known) ev.description += std::string(" ") + known->header().artist + " - " + known->header().title;
        } else {
            int result = track - 1000;  // the report carries 1000 + the lookup's result
            // 1003 gives a count of 3, while both 1000 and 998 give 0; only the description tells
            // no match from a failed lookup.
            ev.count = result > 0 ? result : 0;
            ev.description = disc + " is not in the catalogue, " + freedb_result(result);
        }
        if (msg.code == CD_WAITING) ev.description += " (waiting to be named)";
        break;
    }
    case RET_REQ: about_track("rip", "insert the disc to rip"); break;
    case CD_LOADED: about_track("rip", "ripping"); break;
    case RET_PROG: about_track("rip", "a Local is ripping"); break;
    case RET_DONE: about_track("rip", "ripped"); break;
    // The colon belongs to the phrase, because about_track() adds a blank and the label: "ripping
    // failed: 0012/03".
    case RET_FAILED: about_track("rip", "ripping failed:"); break;
    case CANCELLED: about_track("rip", "retrieval cancelled:"); break;
    case RET_FINAL:
        ev.kind = "rip";
        ev.description = "nothing more to rip";
        break;
    case ALERT:
        ev.kind = "alert";
        ev.text.assign(msg.text, strnlen(msg.text, msg.length));
        ev.description = "alert: " + ev.text;
        break;
    case SERVICE_STOPPED:
        ev.kind = "stopped";
        ev.description = "the server is stopping";
        break;
    default: {
        ev.kind = "other";
        char line[96];
        // The numbers are given raw, as this branch knows no meaning for them. snprintf cuts the
        // line at 95 characters if a long code name and large values exceed the buffer.
        snprintf(line, sizeof line, "%s p1 %lld p2 %lld p3 %lld, %u characters",
                 ev.code_name.c_str(), static_cast<long long>(msg.p1),
                 static_cast<long long>(msg.p2), static_cast<long long>(msg.p3), msg.length);
        ev.description = line;
        break;
    }
    }
    return ev;
}
