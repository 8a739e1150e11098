/*
 * Reads and edits the server's playlists and its queue by request and answer, and turns the text
 * of the answers into entries and names. The parsers work on the reply buffer alone; the request
 * functions build on them and on request(). play_now combines the others: it reads the queue, adds
 * the track if absent, moves it next, then asks what is playing to decide whether to skip. That
 * order matters, because a skip sent before the move would bring on some other track.
 */
#include "client/playlists.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "client/albums.h"
#include "client/modes.h"

constexpr size_t SHORT_LINE = 8;  // "%4.4d %2.2d\n"

std::vector<ListEntry> parse_short_list(const char* text, size_t length)
{
    std::vector<ListEntry> entries;
    length = strnlen(text, length);
    // Lines are found by their fixed width, not by their line feeds: "0012 03\n0040 11\n" is cut
    // at 0 and 8 into 12/3 and 40/11. A last piece shorter than 8 is still tried, and a piece
    // without two numbers is dropped. The extra byte in line keeps a terminating zero for sscanf.
    for (size_t at = 0; at < length; at += SHORT_LINE) {
        char line[SHORT_LINE + 1] = {};
        memcpy(line, text + at, std::min(SHORT_LINE, length - at));
        ListEntry e;
        if (sscanf(line, "%d %d", &e.album, &e.track) == 2) entries.push_back(e);
    }
    return entries;
}

OfflineList parse_offline_list(const char* text, size_t length)
{
    OfflineList list;
    length = strnlen(text, length);
    const char* nl = static_cast<const char*>(memchr(text, '\n', length));
    size_t name_len = nl ? static_cast<size_t>(nl - text) : length;
    list.name.assign(text, name_len);
    // The 1 is the line feed after the name: "mix\n0012 03\n" has length 12 and name_len 3, which
    // leaves 8 characters, one entry. Without a line feed the whole text is the name and the list
    // stays empty.
    if (nl) list.entries = parse_short_list(nl + 1, length - name_len - 1);
    return list;
}

bool plain_playlist_name(const std::string& name)
{
    return !name.empty() && name.size() <= 79 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\n') == std::string::npos;
}

ListRead read_playlist(Connection& c, const std::string& name, std::vector<ListEntry>& entries,
                       int timeout_ms)
{
    auto reply = new_message();
    if (request(c, OFFLINE_PLIST_READ, 0, 0, name.c_str(), *reply, timeout_ms) != Answer::received)
        return ListRead::failed;
    // entries is replaced only when the list is found; on missing or failed it keeps what the
    // caller had in it.
    if (reply->p2 == FAILED) return ListRead::missing;
    entries = parse_offline_list(reply->text, reply->length).entries;
    return ListRead::found;
}

bool list_playlists(Connection& c, std::vector<std::string>& names, int timeout_ms)
{
    auto reply = new_message();
    if (request(c, DIRLIST, 0, 0, "PlayLists", *reply, timeout_ms) != Answer::received) return false;
    names.clear();
    const char* p = reply->text;
    // The walk ends at the terminating zero. Blank lines give no name, and a last line without a
    // line feed still counts.
    while (*p) {
        const char* nl = strchr(p, '\n');
        size_t n = nl ? static_cast<size_t>(nl - p) : strlen(p);
        if (n) names.emplace_back(p, n);
        p += n + (nl ? 1 : 0);
    }
    return true;
}

EditResult edit_playlist(Connection& c, int code, const std::string& name, int album, int track,
                         int timeout_ms)
{
    EditResult r;
    auto reply = new_message();
    if (request(c, code, album, track, name.c_str(), *reply, timeout_ms) != Answer::received)
        return r;
    r.text.assign(reply->text, reply->length);
    bool keeps_track = code == PLIST_ADD || code == PLIST_ADD_LOCAL || code == PLIST_DELETE;
    // Adding track 5, an answer with p2 0 and p3 5 is done, while p3 2 is a failure with error 2.
    int64_t expected_p3 = keeps_track ? track : 0;
    // This test has to come first: a no-change answer also has p2 FAILED and would otherwise pass
    // for already_present.
    if (is_no_change(*reply)) {
        r.outcome = code == PLIST_KEEP ? Edit::done : Edit::no_change;
    } else if (reply->p2 == FAILED) {
        r.outcome = Edit::already_present;
    } else if (reply->p2 == 0 && reply->p3 != expected_p3) {
        // A failure answers p2 0 with the system error in p3; an answer that
        // went well has the track there (add, delete) or 0 (the others).
        r.outcome = Edit::failed;
        r.error = static_cast<int>(reply->p3);
    } else {
        r.outcome = Edit::done;
    }
    return r;
}

bool delete_playlist(Connection& c, const std::string& name, int timeout_ms)
{
    auto reply = new_message();
    return request(c, DELETE, 0, 0, name.c_str(), *reply, timeout_ms) == Answer::received;
}

PlayNowResult play_now(Connection& c, ListEntry track, int timeout_ms)
{
    // The outcome starts as no_answer, so the early returns for an unanswered request only fill in
    // its name.
    PlayNowResult r;
    std::vector<ListEntry> queue;
    // A missing queue file is no failure: queue stays empty and the track takes the path of one
    // not yet queued.
    if (read_playlist(c, QUEUE_NAME, queue, timeout_ms) == ListRead::failed) {
        r.request = "OFFLINE_PLIST_READ";
        return r;
    }
    // The server would queue a track the catalogue lacks; one already in
    // the queue is taken as it is.
    if (std::find(queue.begin(), queue.end(), track) == queue.end()) {
        ClientAlbum album;
        AlbumRead read = read_album(c, track.album, album, timeout_ms);
        if (read == AlbumRead::failed) {
            r.request = "ALBUM_READ";
            return r;
        }
        if (read != AlbumRead::found || !album.has_track(track.track)) {
            r.outcome = PlayNow::no_such_track;
            return r;
        }
        EditResult added = edit_playlist(c, PLIST_ADD, QUEUE_NAME, track.album, track.track, timeout_ms);
        switch (added.outcome) {
        case Edit::done:
        case Edit::already_present: break;
        case Edit::no_change: r.outcome = PlayNow::not_queued; return r;
        case Edit::failed: r.outcome = PlayNow::failed; r.error = added.error; return r;
        case Edit::no_answer: r.request = "PLIST_ADD"; return r;
        }
    }
    // Already first or next is no refusal here: the skip brings it on.
    EditResult moved = edit_playlist(c, PLIST_NEXT, QUEUE_NAME, track.album, track.track, timeout_ms);
    if (moved.outcome == Edit::no_answer) {
        r.request = "PLIST_NEXT";
        return r;
    }
    if (moved.outcome == Edit::failed) {
        r.outcome = PlayNow::failed;
        r.error = moved.error;
        return r;
    }
    ModeReport report;
    if (get_mode(c, report, timeout_ms) != Answer::received) {
        r.request = "GET_MODE";
        return r;
    }
    // This holds if nothing plays or the track itself does; skipping then would be needless or
    // would cut off the very track asked for.
    r.outcome = PlayNow::next;
    if (report.now.playing && !(report.now.album == track.album && report.now.track == track.track)) {
        auto reply = new_message();
        if (request(c, SKIP, 0, 0, "", *reply, timeout_ms) != Answer::received) {
            // The outcome already says next, so it must be set back when the skip goes unanswered.
            r.outcome = PlayNow::no_answer;
            r.request = "SKIP";
            return r;
        }
        r.outcome = PlayNow::skipped;
    }
    return r;
}
