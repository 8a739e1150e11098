/*
 * Turns HTTP requests under /api/ into exchanges with the jukebox server and sends the results
 * back as JSON. A handler first checks the request, mostly through body() and the field helpers,
 * which answer a bad one themselves. It then talks to the server inside run(), or reads the
 * gateway's mirror of the catalogue and state, and picks an HTTP status from the outcome. Where
 * the server tells a change to its sender alone, the handler updates the mirror or publishes an
 * event so that all open pages see it. The mirror's mutex is taken before or after an exchange,
 * never across one, so a slow server does not block readers of the mirror.
 */
#include "web/api.h"

#include <cstring>
#include <strings.h>

#include "web/http.h"

#include "client/album_delete.h"
#include "client/cddb_json.h"
#include "client/disc.h"
#include "client/modes.h"
#include "client/playlists.h"
#include "client/text_files.h"
#include "client/tracks.h"
#include "client/volume.h"
#include "web/gateway.h"
#include "web/input.h"

namespace {

using HttpRequest = httplib::Request;
using HttpResponse = httplib::Response;

// Sends the JSON replies of this API, errors included. The status is set explicitly because a
// refusal travels the same way as a success.
void send_json(HttpResponse& res, int status, const json& j)
{
    res.status = status;
    // The replies describe changing state, so a browser must not store one and show it later as
    // current.
    res.set_header("Cache-Control", "no-store");
    res.set_content(dump_json(j), "application/json");
}

// Answers with {"error": reason}. It returns nothing, so a void handler can write "return
// fail(...)" to answer and leave in one step; going on after it would overwrite the refusal with a
// later reply.
void fail(HttpResponse& res, int status, const std::string& reason)
{
    send_json(res, status, {{"error", reason}});
}

// Queue and playlist edits, and what their no-change answer means to a user.
struct ListEdit { const char* path; int code; const char* refused; };
// Each path becomes a route under /api/queue/ in routes(). The order matters for the first entry:
// /api/playlists/remove uses list_edits[0] as the delete edit, so "delete" must stay at the head.
// The table has static storage, which lets the route handlers keep references to its entries.
constexpr ListEdit list_edits[] = {
    {"delete", PLIST_DELETE, "the track is not in the queue, or it is playing"},
    {"up", PLIST_UP, "the track cannot move up"},
    {"down", PLIST_DOWN, "the track cannot move down"},
    {"next", PLIST_NEXT, "the track is not in the queue, or already next"},
    {"shuffle", PLIST_SHUFFLE, "the queue is too short to shuffle"},
    {"clear", PLIST_CLEAR, "the queue is too short to clear"},
};

// Requests the server acknowledges with p2 1.
bool acknowledged(Connection& c, uint64_t code, int64_t p2, int64_t p3, bool& ok)
{
    // Two results are kept apart: the return value says whether a reply came at all, and ok
    // whether the server agreed. Without a reply ok is left untouched, so callers start it at
    // false. A reply with p2 0, for instance, returns true with ok false, which ack() answers as
    // 409 and not as a timeout.
    auto reply = new_message();
    if (request(c, code, p2, p3, "", *reply) != Answer::received) return false;
    ok = reply->p2 == 1;
    return true;
}

// Holds no state but the reference to the gateway. httplib serves requests on several threads at
// once, so handlers keep their working values in locals and share only what the gateway guards.
class Api {
public:
    // Keeps a reference, so the gateway must outlive this object and the routes that point to it.
    explicit Api(Gateway& g) : g_(g) {}
    void routes(httplib::Server& http);

private:
    // Runs an exchange with the server; false after answering the HTTP
    // request with the reason it failed.
    bool run(HttpResponse& res, const std::function<bool(Connection&)>& exchange)
    {
        // The exchange returns false when the server gave no usable answer, and true for any
        // answer, even a refusal. Refusals are left to the caller, which reads them from variables
        // the lambda captured by reference. After false the HTTP reply is already written, and the
        // caller must just return.
        switch (g_.link.with_requests(exchange)) {
        case ServerLink::Result::answered: return true;
        case ServerLink::Result::not_connected: fail(res, 503, "not connected to the server"); return false;
        case ServerLink::Result::timed_out: fail(res, 504, "the server did not answer in time"); return false;
        }
        return false;
    }

    // Checks the type, then the size, then the syntax, answering 415, 413 or 400. An empty result
    // means the reply is already written. Handlers that need no field call it too, so that a
    // request which changes something passes the same checks.
    std::optional<json> body(const HttpRequest& req, HttpResponse& res)
    {
        // JSON only: a form posted by another site cannot pass for it.
        std::string type = req.get_header_value("Content-Type");
        // A prefix test, so that a parameter after the type is accepted: "application/json;
        // charset=utf-8" passes, "text/plain" does not.
        if (type.rfind("application/json", 0) != 0) {
            fail(res, 415, "send the body as application/json");
            return std::nullopt;
        }
        // A chunked body is cut off only somewhat past the limit, where its
        // framing is counted too.
        if (req.body.size() > max_body_bytes) {
            fail(res, 413, "the body is longer than " + std::to_string(max_body_bytes) + " bytes");
            return std::nullopt;
        }
        std::string reason;
        auto j = parse_body(req.body, reason);
        // The empty optional is returned as it is: the caller sees one failure value for all three
        // refusals.
        if (!j) fail(res, 400, reason);
        return j;
    }

    // Reads a playlist name from the body under the given key. On false the 400 is already sent
    // and the caller must return.
    bool name_field(const json& j, HttpResponse& res, std::string& name, const char* key = "name")
    {
        std::string reason;
        if (playlist_name(j, key, name, reason)) return true;
        fail(res, 400, reason);
        return false;
    }

    // An album the catalogue holds and, when asked for, one of its tracks.
    bool album_track(const json& j, HttpResponse& res, long& album, long& track, bool need_track)
    {
        // Answers 400 for a malformed number and 404 for an album or track that is not there. It
        // takes the mirror's lock itself, so call it without that lock; the lock is released on
        // return, and callers get numbers, not a pointer to the record.
        std::string reason;
        // Set before the field is read, so that an optional track left out of the body comes back
        // as 0, which add() takes as the whole album.
        track = 0;
        if (!int_field(j, "album", album_min, album_max, album, reason) ||
            !int_field(j, "track", 1, MAX_TRACKS, track, reason, need_track)) {
            fail(res, 400, reason);
            return false;
        }
        // Being within album_min and album_max is not enough: some numbers in that range are still
        // not album numbers.
        if (!valid_album(album)) {
            fail(res, 400, "\"album\" is not an album number");
            return false;
        }
        std::lock_guard lock(g_.mirror.mutex());
        // The record belongs to the mirror, so the pointer is used only while the lock above is
        // held.
        const AlbumRecord* rec = g_.mirror.album(static_cast<int>(album));
        if (!rec) {
            fail(res, 404, "no album " + std::to_string(album));
            return false;
        }
        // Entry 0 is not a track, so the highest track is one less than the number of entries.
        // With 13 entries track 12 passes and track 13 is answered with 404.
        if (track >= static_cast<long>(rec->entries.size())) {
            fail(res, 404, "album " + std::to_string(album) + " has no track " + std::to_string(track));
            return false;
        }
        return true;
    }

    // Sends one request and answers 200 if the server acknowledged it, 409 if it refused; run()
    // answers when no reply came. For requests whose only result is yes or no.
    void ack(HttpResponse& res, uint64_t code, int64_t p2 = 0, int64_t p3 = 0)
    {
        bool ok = false;
        if (!run(res, [&](Connection& c) { return acknowledged(c, code, p2, p3, ok); })) return;
        if (!ok) return fail(res, 409, "the server refused the request");
        send_json(res, 200, {{"ok", true}});
    }

    // Like ack(), but for play controls, whose effect must also reach the pages. Nothing is
    // published on a refusal, so pages do not show a change that did not happen.
    void transport(HttpResponse& res, uint64_t code, const char* action)
    {
        bool ok = false;
        if (!run(res, [&](Connection& c) { return acknowledged(c, code, 0, 0, ok); })) return;
        if (!ok) return fail(res, 409, "the server refused the request");
        // The server tells only the sender; every page should see it, and the
        // time left of a paused track.
        g_.hub.publish(PageEvent{"transport", {{"action", action}}});
        g_.link.refresh_mode();
        send_json(res, 200, {{"ok", true}});
    }

    void add(const HttpRequest& req, HttpResponse& res, const std::string& list);
    void edit(const HttpRequest& req, HttpResponse& res, const ListEdit& e, const std::string& list);
    void playlist_show(const std::string& name, HttpResponse& res);
    void history(const HttpRequest& req, HttpResponse& res);
    void mode(const HttpRequest& req, HttpResponse& res);
    void selection(const HttpRequest& req, HttpResponse& res);
    void mark(const HttpRequest& req, HttpResponse& res);
    void link(const HttpRequest& req, HttpResponse& res);
    void links(const HttpRequest& req, HttpResponse& res);
    void identify(const HttpRequest& req, HttpResponse& res);
    void disc_matches(HttpResponse& res);
    void add_disc(const HttpRequest& req, HttpResponse& res);
    void save(const HttpRequest& req, HttpResponse& res);
    void append(const HttpRequest& req, HttpResponse& res);
    void load(const HttpRequest& req, HttpResponse& res);
    void now(const HttpRequest& req, HttpResponse& res);
    void volume(const HttpRequest& req, HttpResponse& res);
    void delete_album(const HttpRequest& req, HttpResponse& res);

    // Not owned; see the lifetime note at add_api_routes().
    Gateway& g_;
};

// Adds one track, or a whole album when the body names no track, to the queue or a named playlist.
// The caller has already chosen the list; for a playlist the route has checked its name in the
// same body.
void Api::add(const HttpRequest& req, HttpResponse& res, const std::string& list)
{
    auto j = body(req, res);
    if (!j) return;
    long album, track;
    if (!album_track(*j, res, album, track, false)) return;
    std::vector<int> tracks;
    if (track) {
        tracks.push_back(static_cast<int>(track));
    } else {
        std::lock_guard lock(g_.mirror.mutex());
        size_t n = g_.mirror.album(static_cast<int>(album))->entries.size();
        // Starts at 1 because entry 0 is not a track: an album with 13 entries gives tracks 1 to
        // 12, sent in that order so that the album keeps its own order in the list.
        for (size_t t = 1; t < n; ++t) tracks.push_back(static_cast<int>(t));
    }
    int added = 0, moved = 0, unchanged = 0, failed = 0;
    bool answered = run(res, [&](Connection& c) {
        // One request per track. The outcomes are counted instead of ending the loop, so one track
        // that changes nothing does not stop the rest. A missing answer does end it, and tracks
        // sent before that are not taken back.
        for (int t : tracks) {
            switch (edit_playlist(c, PLIST_ADD, list, static_cast<int>(album), t).outcome) {
            case Edit::done: ++added; break;
            case Edit::already_present: ++moved; break;
            case Edit::no_change: ++unchanged; break;
            case Edit::failed: ++failed; break;
            case Edit::no_answer: return false;
            }
        }
        return true;
    });
    if (!answered) return;
    // A single failed write makes the whole reply a 500, even when other tracks went in.
    if (failed) return fail(res, 500, "the server could not write the playlist");
    json out = {{"added", added}, {"moved", moved}, {"unchanged", unchanged}};
    // Refused only if nothing changed at all. Twelve tracks with three unchanged give 200 with 9
    // and 3 in the counts; all twelve unchanged give 409, still with the counts beside the error.
    if (added + moved == 0) {
        out["error"] = "already in the list where it would go";
        return send_json(res, 409, out);
    }
    send_json(res, 200, out);
}

// Carries out one entry of list_edits on the given list. The server's "no change" becomes 409 with
// that entry's own explanation, and a failed write becomes 500 with the system's text for the
// error number.
void Api::edit(const HttpRequest& req, HttpResponse& res, const ListEdit& e, const std::string& list)
{
    auto j = body(req, res);
    if (!j) return;
    long album = 0, track = 0;
    // Shuffle and clear act on the whole list, so album and track are not asked for and go out as
    // 0 0. The other edits need both.
    bool whole_list = e.code == PLIST_SHUFFLE || e.code == PLIST_CLEAR;
    if (!whole_list && !album_track(*j, res, album, track, true)) return;
    EditResult r;
    if (!run(res, [&](Connection& c) {
            r = edit_playlist(c, e.code, list, static_cast<int>(album), static_cast<int>(track));
            return r.outcome != Edit::no_answer;
        }))
        return;
    if (r.outcome == Edit::no_change) return fail(res, 409, e.refused);
    if (r.outcome == Edit::failed)
        return fail(res, 500, "the server could not write the playlist (" + std::string(strerror(r.error)) + ")");
    send_json(res, 200, {{"ok", true}});
}

void Api::append(const HttpRequest& req, HttpResponse& res)
{
    auto j = body(req, res);
    std::string name;
    if (!j || !name_field(*j, res, name)) return;
    {
        // Appending a playlist that is not there would create it empty.
        std::lock_guard lock(g_.mirror.mutex());
        // Asked of the mirror, and the lock ends with this block, before the exchange below.
        if (!g_.mirror.playlists().count(name)) return fail(res, 404, "no playlist " + name);
    }
    EditResult r;
    if (!run(res, [&](Connection& c) {
            r = edit_playlist(c, PLIST_APPEND, name, 0, 0);
            return r.outcome != Edit::no_answer;
        }))
        return;
    // Here "no change" counts as a failure too, unlike in edit(), since the playlist was found
    // above.
    if (r.outcome != Edit::done) return fail(res, 500, "the server could not append the playlist");
    send_json(res, 200, {{"ok", true}});
}

// Makes the playlist the queue.  The server has no request for that, and
// its clear keeps the first two entries: what is left after it is deleted
// one by one, and under a playing DJ the server refuses to delete the
// playing track, which stays at the head.  The playlist is appended last.
void Api::load(const HttpRequest& req, HttpResponse& res)
{
    auto j = body(req, res);
    std::string name;
    if (!j || !name_field(*j, res, name)) return;
    // Starts as failed and is set by the first read in the exchange. It is kept apart from r
    // because a missing playlist leaves r without a meaning; that is why found is looked at first
    // after run().
    ListRead found = ListRead::failed;
    EditResult r;
    if (!run(res, [&](Connection& c) {
            // The server is asked, not the mirror: the queue is emptied only
            // for a playlist that is there now.
            std::vector<ListEntry> entries, left;
            found = read_playlist(c, name, entries);
            // A missing playlist is an answer, so the exchange succeeds and the 404 follows below.
            // A failed read is not an answer, so run() reports it. Either way the queue has not
            // been touched yet.
            if (found != ListRead::found) return found == ListRead::missing;
            r = edit_playlist(c, PLIST_CLEAR, QUEUE_NAME, 0, 0);
            if (r.outcome == Edit::no_answer) return false;
            // A failed write ends the exchange as answered, so that the code below can report the
            // error number. "No change" goes on: a queue too short to clear is emptied by the
            // deletes that follow.
            if (r.outcome == Edit::failed) return true;
            // What the clear left is read back, not assumed, since the deletes need the album and
            // track of each entry.
            if (read_playlist(c, QUEUE_NAME, left) == ListRead::failed) return false;
            // Deletes from the tail towards the head. "No change" is let pass here, because it is
            // what the refusal to delete the playing track looks like; stopping on it would leave
            // the playlist unappended.
            for (auto e = left.rbegin(); e != left.rend(); ++e) {
                r = edit_playlist(c, PLIST_DELETE, QUEUE_NAME, e->album, e->track);
                if (r.outcome == Edit::no_answer) return false;
                if (r.outcome == Edit::failed) return true;
            }
            r = edit_playlist(c, PLIST_APPEND, name, 0, 0);
            return r.outcome != Edit::no_answer;
        }))
        return;
    if (found == ListRead::missing) return fail(res, 404, "no playlist " + name);
    // Catches a failed write at any of the three steps, since each step overwrites r and a failure
    // leaves the exchange at once. The next check is for an append that ended in any other way
    // than done.
    if (r.outcome == Edit::failed)
        return fail(res, 500, "the server could not write the queue (" + std::string(strerror(r.error)) + ")");
    if (r.outcome != Edit::done) return fail(res, 500, "the server could not append the playlist");
    send_json(res, 200, {{"ok", true}});
}

// Plays a track as soon as the server allows, through play_now(). Two outcomes are successes: the
// track was put next, or the current one was skipped as well. The reply's "skipped" tells which.
void Api::now(const HttpRequest& req, HttpResponse& res)
{
    auto j = body(req, res);
    if (!j) return;
    long album, track;
    if (!album_track(*j, res, album, track, true)) return;
    PlayNowResult r;
    if (!run(res, [&](Connection& c) {
            r = play_now(c, {static_cast<int>(album), static_cast<int>(track)});
            return r.outcome != PlayNow::no_answer;
        }))
        return;
    switch (r.outcome) {
    case PlayNow::next:
    case PlayNow::skipped: break;
    case PlayNow::no_such_track:
        return fail(res, 404, "album " + std::to_string(album) + " has no track " + std::to_string(track));
    case PlayNow::not_queued: return fail(res, 409, "the server would not queue the track");
    case PlayNow::failed:
        return fail(res, 500, "the server could not write the queue (" + std::string(strerror(r.error)) + ")");
    // The exchange above returned false for this outcome, so run() has written the reply; the case
    // keeps the switch complete.
    case PlayNow::no_answer: return;
    }
    bool skipped = r.outcome == PlayNow::skipped;
    if (skipped) {
        // As for the skip button: the server tells only the sender.
        g_.hub.publish(PageEvent{"transport", {{"action", "skip"}}});
        g_.link.refresh_mode();
    }
    send_json(res, 200, {{"ok", true}, {"skipped", skipped}});
}

// {"album": N, "force": false}: the album with its audio files and cover,
// refused (409, with the tracks) while one of its tracks plays or is queued
// unless forced.
void Api::delete_album(const HttpRequest& req, HttpResponse& res)
{
    auto j = body(req, res);
    if (!j) return;
    long n;
    std::string reason;
    if (!int_field(*j, "album", 1, 3000, n, reason)) return fail(res, 400, reason);
    // The type is checked first because value() below throws when "force" is there but is not a
    // boolean. When it is left out, false is used.
    if (j->contains("force") && !(*j)["force"].is_boolean()) return fail(res, 400, "\"force\" must be true or false");
    AlbumDeleteResult r;
    if (!run(res, [&](Connection& c) {
            // The leading :: is needed: inside the class the plain name would find this member,
            // not the client function.
            r = ::delete_album(c, static_cast<int>(n), j->value("force", false));
            return r.outcome != AlbumDelete::no_answer;
        }))
        return;
    switch (r.outcome) {
    case AlbumDelete::deleted: return send_json(res, 200, {{"ok", true}, {"album", n}});
    case AlbumDelete::no_such_album: return fail(res, 404, "no album " + std::to_string(n));
    case AlbumDelete::in_use:
        res.status = 409;
        // Carries what is in the way, so a page can show it and ask before it sends the request
        // again with "force".
        send_json(res, 409, {{"error", "a track of the album plays or is queued"},
                             {"playing", r.playing_track}, {"queued", r.queued_tracks}});
        return;
    case AlbumDelete::no_answer: return;
    }
}

void Api::volume(const HttpRequest& req, HttpResponse& res)
{
    auto j = body(req, res);
    if (!j) return;
    long v;
    std::string reason;
    if (!int_field(*j, "volume", 0, 100, v, reason)) return fail(res, 400, reason);
    {
        std::lock_guard lock(g_.mirror.mutex());
        // A null volume in the mirror means the server has no volume control, so the request is
        // refused with 501 before anything is sent.
        if (g_.mirror.volume_json().is_null()) return fail(res, 501, "the server has no volume control");
    }
    // Filled by set_volume(). This value, not the one asked for, goes to the mirror, the pages and
    // the reply, so all three agree.
    int now = -1;
    if (!run(res, [&](Connection& c) { return set_volume(c, static_cast<int>(v), now) == Answer::received; }))
        return;
    {
        std::lock_guard lock(g_.mirror.mutex());
        g_.mirror.set_volume(now);
    }
    // The server tells the other clients; the pages hear it from here.
    g_.hub.publish(PageEvent{"volume", {{"volume", now}}});
    send_json(res, 200, {{"ok", true}, {"volume", now}});
}

void Api::save(const HttpRequest& req, HttpResponse& res)
{
    auto j = body(req, res);
    std::string name;
    if (!j || !name_field(*j, res, name)) return;
    EditResult r;
    if (!run(res, [&](Connection& c) {
            r = edit_playlist(c, PLIST_KEEP, name, 0, 0);
            return r.outcome != Edit::no_answer;
        }))
        return;
    if (r.outcome != Edit::done) return fail(res, 500, "the server could not write the playlist");
    // The server announces no saved playlist; the pages learn of it here.
    std::lock_guard lock(g_.mirror.mutex());
    // The set is copied, extended and put back. Saving under a name that is there already leaves
    // it as it was, since a set holds no duplicates.
    std::set<std::string> names = g_.mirror.playlists();
    names.insert(name);
    g_.mirror.set_playlists(std::move(names));
    g_.hub.publish(PageEvent{"playlist", {{"name", name}, {"deleted", false},
                                          {"playlists", g_.mirror.playlists_json()}}});
    send_json(res, 200, {{"ok", true}});
}

void Api::playlist_show(const std::string& name, HttpResponse& res)
{
    std::string reason;
    // The name comes from the URL, not from a JSON body, so it is checked here and not by
    // name_field().
    if (!valid_playlist_name(name, reason)) return fail(res, 400, reason);
    std::vector<ListEntry> entries;
    ListRead r = ListRead::failed;
    // Missing counts as an answer and is turned into 404 below; only a failed read makes the
    // exchange fail.
    if (!run(res, [&](Connection& c) { return (r = read_playlist(c, name, entries)) != ListRead::failed; }))
        return;
    if (r == ListRead::missing) return fail(res, 404, "no playlist " + name);
    json list = json::array();
    std::lock_guard lock(g_.mirror.mutex());
    int position = 0;
    for (const ListEntry& t : entries) {
        json e = g_.mirror.track_json(t.album, t.track);
        // Positions count from 1 in the order the server gave.
        e["position"] = ++position;
        list.push_back(std::move(e));
    }
    send_json(res, 200, {{"name", name}, {"entries", std::move(list)}});
}

void Api::history(const HttpRequest& req, HttpResponse& res)
{
    long limit = 50;
    std::string reason;
    if (req.has_param("limit") && !int_text(req.get_param_value("limit"), "limit", 1, 1000, limit, reason))
        return fail(res, 400, reason);
    std::vector<std::string> lines;
    if (!run(res, [&](Connection& c) { return read_text_file(c, HISTORY_FILE, lines); })) return;
    // Index of the oldest line to look at. With 120 lines and a limit of 50 it is 70; with 30
    // lines it is 0. The comparison comes first because the unsigned subtraction would wrap round
    // for a short file.
    size_t from = lines.size() > static_cast<size_t>(limit) ? lines.size() - static_cast<size_t>(limit) : 0;
    json list = json::array();
    std::lock_guard lock(g_.mirror.mutex());
    // Walks from the last line back to from, so the reply starts with the end of the file. The
    // decrement sits in the test, which lets the loop stop at index 0 with an unsigned counter.
    for (size_t i = lines.size(); i-- > from;) {
        EntryLine line;
        // Lines that do not parse are left out but still count towards the limit, so a reply may
        // hold fewer entries than asked for.
        if (!parse_entry_line(lines[i], line)) continue;
        json e = g_.mirror.track_json(line.album, line.track);
        // For a track the mirror does not know, artist and title are taken from the history line,
        // so the entry can still be read.
        if (!e["known"]) {
            e["artist"] = line.artist;
            e["title"] = line.title;
        }
        e["played"] = line.stamp;
        list.push_back(std::move(e));
    }
    send_json(res, 200, {{"history", std::move(list)}});
}

void Api::mode(const HttpRequest& req, HttpResponse& res)
{
    auto j = body(req, res);
    if (!j) return;
    long mode = -1;
    // The mode may come as a name or as a number. A name is looked up and a negative result means
    // there is none; anything that is not a string goes through the number check.
    auto it = j->find("mode");
    if (it != j->end() && it->is_string()) {
        mode = mode_number(it->get<std::string>());
        if (mode < 0) return fail(res, 400, "no playing mode called " + it->get<std::string>());
    } else {
        std::string reason;
        if (!int_field(*j, "mode", 0, 15, mode, reason)) return fail(res, 400, reason);
        // The valid numbers have a gap that the range check cannot express: 9 lies within 0 to 15
        // but is refused here.
        if (mode >= MODE_COUNT && mode < 12) return fail(res, 400, "modes are 0 to 6 and 12 to 15");
    }
    ModeChange r = ModeChange::no_answer;
    if (!run(res, [&](Connection& c) {
            return (r = set_mode(c, static_cast<int>(mode))) != ModeChange::no_answer;
        }))
        return;
    // Leaves before set_console(), so the gateway does not take itself for the console after the
    // server refused the change.
    if (r == ModeChange::not_console) return fail(res, 403, "another client is the console and holds the mode");
    // Console mode makes this gateway the console; any other mode ends that.
    g_.link.set_console(mode == 1);
    send_json(res, 200, {{"ok", true}, {"mode", mode_name(static_cast<int>(mode))}});
}

void Api::selection(const HttpRequest& req, HttpResponse& res)
{
    auto j = body(req, res);
    std::string name, reason;
    if (!j || !name_field(*j, res, name)) return;
    // Stays 0 when the body has no mode, and is handed to set_selection() as that.
    long mode = 0;
    auto it = j->find("mode");
    if (it != j->end() && it->is_string()) {
        mode = mode_number(it->get<std::string>());
        if (mode < 1) return fail(res, 400, "\"mode\" must be a playing mode other than Undefined");
    } else if (!int_field(*j, "mode", 0, 15, mode, reason, false)) {
        return fail(res, 400, reason);
    }
    ModeChange r = ModeChange::no_answer;
    std::string chosen;
    if (!run(res, [&](Connection& c) {
            return (r = set_selection(c, name, static_cast<int>(mode), true, chosen)) != ModeChange::no_answer;
        }))
        return;
    switch (r) {
    // Answers with the selection that set_selection() reported in chosen, not with the name from
    // the request.
    case ModeChange::done: return send_json(res, 200, {{"ok", true}, {"selection", chosen}});
    case ModeChange::not_console: return fail(res, 403, "another client is the console and holds the selection");
    case ModeChange::no_such_playlist: return fail(res, 404, "no playlist " + name);
    default: return fail(res, 409, "the playlist is too small to select (two entries at least)");
    }
}

void Api::mark(const HttpRequest& req, HttpResponse& res)
{
    auto j = body(req, res);
    if (!j) return;
    long album, track;
    if (!album_track(*j, res, album, track, true)) return;
    auto it = j->find("mark");
    // A missing mark, one that is not a string and an unknown word all end as a null pointer and
    // share the one 400 below.
    const TrackMark* m = it != j->end() && it->is_string() ? find_mark(it->get<std::string>()) : nullptr;
    if (!m) return fail(res, 400, "\"mark\" must be normal, shortlist, noselect, unplayable or offline");
    // The mark itself is the request code; album and track go along as p2 and p3.
    ack(res, m->code, album, track);
}

void Api::link(const HttpRequest& req, HttpResponse& res)
{
    auto j = body(req, res);
    if (!j) return;
    long album, track, head_album = 0, head_track = 0;
    if (!album_track(*j, res, album, track, true)) return;
    std::string reason;
    if (!int_field(*j, "head_album", 0, album_max, head_album, reason) ||
        !int_field(*j, "head_track", 0, MAX_TRACKS, head_track, reason))
        return fail(res, 400, reason);
    // Both head fields are required, and head_album 0 means dissolve, whatever head_track says.
    // Head 12 with track 0 is refused here, because a real head needs a track from 1 up.
    if (head_album != 0 && (!valid_album(head_album) || head_track < 1))
        return fail(res, 400, "the head of a chain is an album and a track, or 0 0 to dissolve the chain");
    ListEntry t{static_cast<int>(album), static_cast<int>(track)};
    ListEntry head{static_cast<int>(head_album), static_cast<int>(head_track)};
    bool ok = false;
    if (!run(res, [&](Connection& c) {
            // A refusal leaves ok false and the exchange true, so it is answered as 409; only a
            // missing answer is left to run().
            Acked a = head_album ? link_track(c, t, head) : unlink_chain(c, t);
            ok = a;
            return a.outcome != Ack::no_answer;
        }))
        return;
    if (!ok) return fail(res, 409, "the server refused the request");
    send_json(res, 200, {{"ok", true}});
}

void Api::links(const HttpRequest& req, HttpResponse& res)
{
    long album, track;
    std::string reason;
    if (!int_text(req.get_param_value("album"), "album", album_min, album_max, album, reason) ||
        !int_text(req.get_param_value("track"), "track", 1, MAX_TRACKS, track, reason))
        return fail(res, 400, reason);
    std::vector<ListEntry> chain;
    if (!run(res, [&](Connection& c) {
            return query_link(c, static_cast<int>(album), static_cast<int>(track), chain);
        }))
        return;
    json list = json::array();
    std::lock_guard lock(g_.mirror.mutex());
    for (const ListEntry& e : chain) list.push_back(g_.mirror.track_json(e.album, e.track));
    // A track in no chain is not an error: the reply is 200 with "linked" false and an empty list.
    send_json(res, 200, {{"linked", !chain.empty()}, {"chain", std::move(list)}});
}

void Api::identify(const HttpRequest& req, HttpResponse& res)
{
    auto j = body(req, res);
    if (!j) return;
    long album = 0;
    std::string reason;
    if (!int_field(*j, "album", 0, album_max, album, reason)) return fail(res, 400, reason);
    if (album != 0 && !valid_album(album)) return fail(res, 400, "\"album\" is not an album number");
    // The server echoes the answer, then tells the sender alone what the
    // disc now is; every page should know.
    std::vector<std::unique_ptr<Message>> told;
    // Passed to fence() as a callback, with the list as its context; it captures nothing, so it
    // can serve as a plain function pointer. It keeps copies of the two disc messages to be
    // applied once the exchange is over and the mirror can be locked.
    auto take = [](const Message& m, void* context) {
        if (m.code == KNOWN_CD || m.code == EXOCD) {
            auto copy = std::make_unique<Message>(m);
            static_cast<std::vector<std::unique_ptr<Message>>*>(context)->push_back(std::move(copy));
        }
    };
    if (!run(res, [&](Connection& c) {
            auto reply = new_message();
            // The fence follows only after the request was answered, since the messages about the
            // disc come after the echo.
            return request(c, CD_WAITING, album, 0, "", *reply) == Answer::received &&
                   fence(c, take, &told) == Answer::received;
        }))
        return;
    std::vector<PageEvent> events;
    std::lock_guard lock(g_.mirror.mutex());
    // Applied in the order they came, so the last one decides what the disc is. The events
    // gathered on the way go to all pages together.
    for (auto& m : told) g_.mirror.apply(*m, events);
    g_.hub.publish(events);
    send_json(res, 200, {{"ok", true}});
}

// The server is asked, not the mirror: the count of matches is in its
// report of the disc, which a page may have missed.
void Api::disc_matches(HttpResponse& res)
{
    DriveReport report;
    std::vector<CddbEntry> matches;
    if (!run(res, [&](Connection& c) {
            // The order matters: the number of matches to read comes from the report that
            // ask_drive() fills, and && keeps read_matches() from running without it.
            return ask_drive(c, report) == Answer::received && read_matches(c, match_count(report), matches);
        }))
        return;
    if (!report.asked) return fail(res, 409, "a console client holds the mode; the server tells the disc only to it");
    json list = json::array();
    // Matches are numbered from 1 in the reply: the first element goes out as 1.
    for (size_t i = 0; i < matches.size(); ++i) list.push_back(match_json(static_cast<int>(i) + 1, matches[i]));
    json j = {{"new", is_new_disc(report)}, {"matches", std::move(list)}};
    // The lookup result is given only for a new disc; for any other the key is left out.
    if (is_new_disc(report)) j["freedb"] = lookup_result(report);
    send_json(res, 200, j);
}

void Api::add_disc(const HttpRequest& req, HttpResponse& res)
{
    auto j = body(req, res);
    if (!j) return;
    long match = FIRST_MATCH;
    std::string reason;
    if (!int_field(*j, "match", 0, MAX_MATCHES, match, reason, false)) return fail(res, 400, reason);
    if (j->contains("rip") && !(*j)["rip"].is_boolean()) return fail(res, 400, "\"rip\" must be true or false");
    // queued starts true so that a request without "rip" passes the check for a failed rip further
    // down.
    bool rip = j->value("rip", false), queued = true;
    DiscAlbumResult made;
    if (!run(res, [&](Connection& c) {
            made = make_disc_album(c, static_cast<int>(match));
            // Any outcome but no_answer ends the exchange as answered, so the switch below can
            // give each its own status. Ripping is tried only when it was asked for and the album
            // was made.
            if (made.outcome != DiscAlbum::made || !rip) return made.outcome != DiscAlbum::no_answer;
            Acked a = queue_rips(c, made.album.number, made.album.track_count());
            queued = a;
            return a.outcome != Ack::no_answer;
        }))
        return;
    // Every case but made leaves here, so the code below can rely on a new album.
    switch (made.outcome) {
    case DiscAlbum::made: break;
    case DiscAlbum::cannot_ask: return fail(res, 409, "a console client holds the mode; the server tells the disc only to it");
    case DiscAlbum::no_disc: return fail(res, 409, "no disc in the drive");
    case DiscAlbum::in_catalogue:
        return fail(res, 409, "the disc is already album " + std::to_string(made.album.number));
    case DiscAlbum::no_such_match: return fail(res, 404, "the CD database has no such match for this disc");
    case DiscAlbum::catalogue_full: return fail(res, 409, "the catalogue has no free album number");
    case DiscAlbum::looking_up: return fail(res, 409, "the disc is still being looked up");
    case DiscAlbum::no_answer: return;
    }
    // The server tells the sender alone that the disc is the album now.
    auto known = new_message(KNOWN_CD);
    known->p2 = made.album.number;
    // The text carries last_picked as upper-case hex padded to eight digits: 6699 becomes
    // 00001A2B.
    snprintf(known->text, sizeof known->text, "%8.8lX", static_cast<unsigned long>(made.album.header().last_picked));
    std::vector<PageEvent> events;
    {
        std::lock_guard lock(g_.mirror.mutex());
        g_.mirror.apply(*known, events);
    }
    g_.hub.publish(events);
    // Comes after the publishing, because the album exists even when its tracks were not queued,
    // and the pages must learn of it.
    if (!queued) return fail(res, 502, "the album was made, but the server did not queue its tracks for ripping");
    send_json(res, 200, {{"album", made.album.number}, {"match", made.match}, {"ripping", rip}});
}

// Registers the handlers. They capture this, so the object must live as long as the server may
// call them.
void Api::routes(httplib::Server& http)
{
    http.Get("/api/state", [this](const HttpRequest&, HttpResponse& res) {
        std::lock_guard lock(g_.mirror.mutex());
        send_json(res, 200, g_.mirror.snapshot());
    });
    http.Get("/api/albums", [this](const HttpRequest& req, HttpResponse& res) {
        long offset = 0, limit = 100;
        std::string reason;
        if ((req.has_param("offset") &&
             !int_text(req.get_param_value("offset"), "offset", 0, 100000, offset, reason)) ||
            (req.has_param("limit") && !int_text(req.get_param_value("limit"), "limit", 1, 3000, limit, reason)))
            return fail(res, 400, reason);
        std::lock_guard lock(g_.mirror.mutex());
        send_json(res, 200, g_.mirror.albums_json(static_cast<int>(offset), static_cast<int>(limit)));
    });
    http.Get(R"(/api/albums/([^/]*))", [this](const HttpRequest& req, HttpResponse& res) {
        long n;
        std::string reason;
        // The pattern takes any text without a slash, so this check is what turns a path such as
        // /api/albums/abc into a 400.
        if (!int_text(req.matches[1], "the album number", 0, album_max, n, reason)) return fail(res, 400, reason);
        std::lock_guard lock(g_.mirror.mutex());
        json a = g_.mirror.album_json(static_cast<int>(n));
        if (a.is_null()) return fail(res, 404, "no album " + std::to_string(n));
        send_json(res, 200, a);
    });
    http.Post("/api/albums/delete", [this](const HttpRequest& req, HttpResponse& res) { delete_album(req, res); });
    http.Get("/api/search", [this](const HttpRequest& req, HttpResponse& res) {
        std::string q = req.get_param_value("q");
        long limit = 100;
        std::string reason;
        if (q.size() > 200) return fail(res, 400, "a search has at most 200 characters");
        if (req.has_param("limit") && !int_text(req.get_param_value("limit"), "limit", 1, 1000, limit, reason))
            return fail(res, 400, reason);
        std::lock_guard lock(g_.mirror.mutex());
        send_json(res, 200, g_.mirror.search(q, static_cast<int>(limit)));
    });
    http.Get("/api/history", [this](const HttpRequest& req, HttpResponse& res) { history(req, res); });
    http.Get("/api/links", [this](const HttpRequest& req, HttpResponse& res) { links(req, res); });

    static constexpr struct { const char* path; uint64_t code; } transports[] = {
        {"/api/go", GO}, {"/api/pause", PAUSE}, {"/api/skip", SKIP}, {"/api/stop", STOP}};
    for (const auto& t : transports) {
        http.Post(t.path, [this, t](const HttpRequest& req, HttpResponse& res) {
            // The body's content is not used, but it must still pass the checks of body().
            // Skipping the five characters of "/api/" gives the action name, so "/api/skip"
            // publishes "skip", the same word now() uses.
            if (body(req, res)) transport(res, t.code, t.path + 5);
        });
    }

    // The queue, and the same edits on a named playlist.
    http.Post("/api/queue/add", [this](const HttpRequest& req, HttpResponse& res) { add(req, res, QUEUE_NAME); });
    http.Post("/api/queue/now", [this](const HttpRequest& req, HttpResponse& res) { now(req, res); });
    for (const ListEdit& e : list_edits) {
        http.Post(std::string("/api/queue/") + e.path,
                  [this, &e](const HttpRequest& req, HttpResponse& res) { edit(req, res, e, QUEUE_NAME); });
    }
    http.Get("/api/playlists", [this](const HttpRequest&, HttpResponse& res) {
        std::lock_guard lock(g_.mirror.mutex());
        send_json(res, 200, {{"playlists", g_.mirror.playlists_json()}});
    });
    http.Get(R"(/api/playlists/([^/]+))",
             [this](const HttpRequest& req, HttpResponse& res) { playlist_show(req.matches[1], res); });
    http.Post("/api/playlists/add", [this](const HttpRequest& req, HttpResponse& res) {
        auto j = body(req, res);
        std::string name;
        // Only the name is taken here; add() reads the same body again for the album and track. If
        // a check fails, the reply is already written and add() must not run.
        if (j && name_field(*j, res, name)) add(req, res, name);
    });
    http.Post("/api/playlists/remove", [this](const HttpRequest& req, HttpResponse& res) {
        auto j = body(req, res);
        std::string name;
        // Uses the first table entry, the delete edit, on the named playlist instead of the queue.
        if (j && name_field(*j, res, name)) edit(req, res, list_edits[0], name);
    });
    http.Post("/api/playlists/append", [this](const HttpRequest& req, HttpResponse& res) { append(req, res); });
    http.Post("/api/playlists/load", [this](const HttpRequest& req, HttpResponse& res) { load(req, res); });
    http.Post("/api/playlists/save", [this](const HttpRequest& req, HttpResponse& res) { save(req, res); });
    http.Post("/api/playlists/delete", [this](const HttpRequest& req, HttpResponse& res) {
        auto j = body(req, res);
        std::string name;
        if (!j || !name_field(*j, res, name)) return;
        if (run(res, [&](Connection& c) { return delete_playlist(c, name); })) send_json(res, 200, {{"ok", true}});
    });

    http.Post("/api/volume", [this](const HttpRequest& req, HttpResponse& res) { volume(req, res); });
    http.Post("/api/mode", [this](const HttpRequest& req, HttpResponse& res) { mode(req, res); });
    http.Post("/api/selection", [this](const HttpRequest& req, HttpResponse& res) { selection(req, res); });
    http.Post("/api/mark", [this](const HttpRequest& req, HttpResponse& res) { mark(req, res); });
    http.Post("/api/link", [this](const HttpRequest& req, HttpResponse& res) { link(req, res); });

    // The drive.
    http.Post("/api/cd/rip", [this](const HttpRequest& req, HttpResponse& res) {
        auto j = body(req, res);
        long album, track;
        if (j && album_track(*j, res, album, track, true)) ack(res, RET_QUEUE, album, track);
    });
    http.Post("/api/cd/check", [this](const HttpRequest& req, HttpResponse& res) {
        if (body(req, res)) ack(res, RET_CHECK);
    });
    http.Post("/api/cd/cancel", [this](const HttpRequest& req, HttpResponse& res) {
        if (body(req, res)) ack(res, CANCEL);
    });
    http.Post("/api/cd/eject", [this](const HttpRequest& req, HttpResponse& res) {
        auto j = body(req, res);
        if (!j) return;
        long album;
        {
            std::lock_guard lock(g_.mirror.mutex());
            // The album of the disc as the mirror knows it, or 0 without one, serves as the
            // default; an "album" in the body replaces it. The lock ends with this block, before
            // ack() talks to the server.
            album = g_.mirror.disc_json().value("album", 0);
        }
        std::string reason;
        if (!int_field(*j, "album", 0, album_max, album, reason, false)) return fail(res, 400, reason);
        if (album != 0 && !valid_album(album)) return fail(res, 400, "\"album\" is not an album number");
        ack(res, CD_EJECT, album);
    });
    http.Post("/api/cd/identify", [this](const HttpRequest& req, HttpResponse& res) { identify(req, res); });
    http.Get("/api/cd/matches", [this](const HttpRequest&, HttpResponse& res) { disc_matches(res); });
    http.Post("/api/cd/add", [this](const HttpRequest& req, HttpResponse& res) { add_disc(req, res); });
}

}  // namespace

// The caller must keep the returned pointer for as long as http serves requests, since the
// handlers hold a bare pointer to the object. shared_ptr<void> hides the type, which is local to
// this source, and still destroys it properly, because the deleter was fixed when the object was
// made.
std::shared_ptr<void> add_api_routes(httplib::Server& http, Gateway& gateway)
{
    auto api = std::make_shared<Api>(gateway);
    api->routes(http);
    return api;
}
