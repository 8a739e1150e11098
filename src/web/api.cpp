#include "web/api.h"

#include <cstring>
#include "web/http.h"
#include <strings.h>

#include "web/gateway.h"
#include "web/input.h"

namespace {

using HttpRequest = httplib::Request;
using HttpResponse = httplib::Response;

void send_json(HttpResponse& res, int status, const json& j)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(dump_json(j), "application/json");
}

void fail(HttpResponse& res, int status, const std::string& reason)
{
    send_json(res, status, {{"error", reason}});
}

const Reply* find_reply(const std::vector<Reply>& replies, uint64_t code)
{
    for (const Reply& r : replies)
        if (r.code == code) return &r;
    return nullptr;
}

bool no_change(const Reply& r) { return r.p2 == FAILED && r.p3 == 99 && r.text.empty(); }

struct Mark { const char* name; uint64_t code; };
constexpr Mark marks[] = {{"normal", DONOTPLAY}, {"shortlist", SHORTLIST}, {"noselect", NO_SELECT},
                          {"unplayable", UNPLAYABLE}, {"offline", OFFLINE}};

// Queue moves and what their no-change answer means to a user.
struct QueueMove { const char* path; uint64_t code; const char* refused; };
constexpr QueueMove queue_moves[] = {
    {"delete", PLIST_DELETE, "the track is not in the queue, or it is playing"},
    {"up", PLIST_UP, "the track cannot move up"},
    {"down", PLIST_DOWN, "the track cannot move down"},
    {"next", PLIST_NEXT, "the track is not in the queue, or already next"},
    {"shuffle", PLIST_SHUFFLE, "the queue is too short to shuffle"},
    {"clear", PLIST_CLEAR, "the queue is too short to clear"},
};

class Api {
public:
    explicit Api(Gateway& g) : g_(g) {}

    void routes(httplib::Server& http);

private:
    // Runs an exchange; false after answering the HTTP request with the
    // reason it failed.
    bool run(HttpResponse& res, const std::vector<Request>& requests, std::vector<Reply>& replies)
    {
        switch (g_.link.exchange(requests, replies)) {
        case ServerLink::Result::answered: return true;
        case ServerLink::Result::not_connected: fail(res, 503, "not connected to the server"); return false;
        case ServerLink::Result::timed_out: fail(res, 504, "the server did not answer in time"); return false;
        }
        return false;
    }

    std::optional<json> body(const HttpRequest& req, HttpResponse& res)
    {
        // JSON only: a form posted by another site cannot pass for it.
        std::string type = req.get_header_value("Content-Type");
        if (type.rfind("application/json", 0) != 0) {
            fail(res, 415, "send the body as application/json");
            return std::nullopt;
        }
        std::string reason;
        auto j = parse_body(req.body, reason);
        if (!j) fail(res, 400, reason);
        return j;
    }

    // An album the catalogue holds and, when asked for, one of its tracks.
    bool album_track(const json& j, HttpResponse& res, long& album, long& track, bool need_track,
                     const char* album_key = "album", const char* track_key = "track")
    {
        std::string reason;
        track = 0;
        if (!int_field(j, album_key, album_min, album_max, album, reason) ||
            !int_field(j, track_key, 1, 99, track, reason, need_track)) {
            fail(res, 400, reason);
            return false;
        }
        if (!valid_album(album)) {
            fail(res, 400, std::string("\"") + album_key + "\" is not an album number");
            return false;
        }
        std::lock_guard lock(g_.mirror.mutex());
        const AlbumRecord* rec = g_.mirror.album(static_cast<int>(album));
        if (!rec) {
            fail(res, 404, "no album " + std::to_string(album));
            return false;
        }
        if (track >= static_cast<long>(rec->entries.size())) {
            fail(res, 404, "album " + std::to_string(album) + " has no track " + std::to_string(track));
            return false;
        }
        return true;
    }

    void ack(HttpResponse& res, uint64_t code, int64_t p2 = 0, int64_t p3 = 0, std::string text = "")
    {
        std::vector<Reply> replies;
        if (!run(res, {{code, p2, p3, std::move(text)}}, replies)) return;
        const Reply* r = find_reply(replies, code);
        if (!r) return fail(res, 502, "the server did not answer the request");
        if (r->p2 != 1) return fail(res, 409, "the server refused the request");
        send_json(res, 200, {{"ok", true}});
    }

    void transport(HttpResponse& res, uint64_t code, const char* action)
    {
        std::vector<Reply> replies;
        if (!run(res, {{code}}, replies)) return;
        const Reply* r = find_reply(replies, code);
        if (!r) return fail(res, 502, "the server did not answer the request");
        if (r->p2 != 1) return fail(res, 409, "the server refused the request");
        // The server tells only the sender; every page should see it, and the
        // time left of a paused track.
        g_.hub.publish(Event{"transport", {{"action", action}}});
        replies.clear();
        if (g_.link.exchange({{GET_MODE}}, replies) == ServerLink::Result::answered)
            g_.link.apply_mode_answer(replies);
        send_json(res, 200, {{"ok", true}});
    }

    void get_state(HttpResponse& res)
    {
        std::lock_guard lock(g_.mirror.mutex());
        send_json(res, 200, g_.mirror.snapshot());
    }

    void queue_add(const HttpRequest& req, HttpResponse& res, const std::string& list);
    void queue_move(const HttpRequest& req, HttpResponse& res, const QueueMove& m);
    void playlist_show(const std::string& name, HttpResponse& res);
    void history(const HttpRequest& req, HttpResponse& res);
    void mode(const HttpRequest& req, HttpResponse& res);
    void selection(const HttpRequest& req, HttpResponse& res);
    void links(const HttpRequest& req, HttpResponse& res);
    void identify(const HttpRequest& req, HttpResponse& res);

    Gateway& g_;
};

void Api::queue_add(const HttpRequest& req, HttpResponse& res, const std::string& list)
{
    auto j = body(req, res);
    if (!j) return;
    long album, track;
    if (!album_track(*j, res, album, track, false)) return;
    std::vector<Request> adds;
    if (track) {
        adds.push_back({PLIST_ADD, album, track, list});
    } else {
        std::lock_guard lock(g_.mirror.mutex());
        size_t n = g_.mirror.album(static_cast<int>(album))->entries.size();
        for (size_t t = 1; t < n; ++t) adds.push_back({PLIST_ADD, album, static_cast<long>(t), list});
    }
    std::vector<Reply> replies;
    if (!run(res, adds, replies)) return;
    int added = 0, moved = 0, unchanged = 0, failed = 0;
    for (const Reply& r : replies) {
        if (r.code != PLIST_ADD) continue;
        if (no_change(r)) ++unchanged;
        else if (r.p2 == FAILED) ++moved;   // already there: moved up, or kept
        else if (r.p2 == 0 && r.p3 <= 99) ++added;
        else ++failed;
    }
    json out = {{"added", added}, {"moved", moved}, {"unchanged", unchanged}};
    if (added + moved + unchanged + failed == 0) return fail(res, 502, "the server did not answer the request");
    if (failed) return fail(res, 500, "the server could not write the playlist");
    if (added + moved == 0) {
        out["error"] = "already in the list where it would go";
        return send_json(res, 409, out);
    }
    send_json(res, 200, out);
}

void Api::queue_move(const HttpRequest& req, HttpResponse& res, const QueueMove& m)
{
    auto j = body(req, res);
    if (!j) return;
    long album = 0, track = 0;
    bool whole_list = m.code == PLIST_SHUFFLE || m.code == PLIST_CLEAR;
    if (!whole_list && !album_track(*j, res, album, track, true)) return;
    std::string list = "current.lst";
    if (j->contains("playlist")) {
        std::string reason;
        if (!playlist_name(*j, "playlist", list, reason)) return fail(res, 400, reason);
    }
    std::vector<Reply> replies;
    if (!run(res, {{m.code, album, track, list}}, replies)) return;
    const Reply* r = find_reply(replies, m.code);
    if (!r) return fail(res, 502, "the server did not answer the request");
    if (no_change(*r)) return fail(res, 409, m.refused);
    // A delete answers with the track number in p3, the moves with 0; any
    // other p3 is the system's error number.
    int64_t expected_p3 = m.code == PLIST_DELETE ? track : 0;
    if (r->p2 != 0 || r->p3 != expected_p3)
        return fail(res, 500, "the server could not write the playlist (error " + std::to_string(r->p3) + ")");
    send_json(res, 200, {{"ok", true}});
}

void Api::playlist_show(const std::string& name, HttpResponse& res)
{
    std::string reason;
    if (!valid_playlist_name(name, reason)) return fail(res, 400, reason);
    std::vector<Reply> replies;
    if (!run(res, {{OFFLINE_PLIST_READ, 0, 0, name}}, replies)) return;
    const Reply* r = find_reply(replies, OFFLINE_PLIST_READ);
    if (!r) return fail(res, 502, "the server did not answer the request");
    std::string got;
    std::vector<TrackRef> entries;
    if (r->p2 != 0 || !parse_offline_list(r->text.data(), r->text.size(), got, entries))
        return fail(res, 404, "no playlist " + name);
    json list = json::array();
    std::lock_guard lock(g_.mirror.mutex());
    int position = 0;
    for (const TrackRef& t : entries) {
        json e = g_.mirror.track_json(t.album, t.track);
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
    // The server hands the file out one line per request; it is emptied
    // into the archive every night, so a day's lines at most.
    std::vector<std::string> lines;
    for (int i = 0; i < 5000; ++i) {
        std::vector<Reply> replies;
        if (!run(res, {{HISTORY, 0, 0, "history.hst"}}, replies)) return;
        const Reply* r = find_reply(replies, HISTORY);
        if (!r || r->p2 != 1) break;
        lines.push_back(r->text);
    }
    size_t from = lines.size() > static_cast<size_t>(limit) ? lines.size() - limit : 0;
    json list = json::array();
    std::lock_guard lock(g_.mirror.mutex());
    for (size_t i = lines.size(); i-- > from;) {
        unsigned long stamp;
        int album, track;
        if (sscanf(lines[i].c_str(), "%lx %d/%d", &stamp, &album, &track) != 3) continue;
        json e = g_.mirror.track_json(album, track);
        e["played"] = stamp;
        e["line"] = lines[i];
        list.push_back(std::move(e));
    }
    send_json(res, 200, {{"history", std::move(list)}});
}

void Api::mode(const HttpRequest& req, HttpResponse& res)
{
    auto j = body(req, res);
    if (!j) return;
    long mode = -1;
    auto it = j->find("mode");
    if (it != j->end() && it->is_string()) {
        for (int m = 0; m < 7; ++m)
            if (strcasecmp(it->get<std::string>().c_str(), mode_names[m]) == 0) mode = m;
        if (mode < 0) return fail(res, 400, "no playing mode called " + it->get<std::string>());
    } else {
        std::string reason;
        if (!int_field(*j, "mode", 0, 15, mode, reason)) return fail(res, 400, reason);
        if (mode > 6 && mode < 12) return fail(res, 400, "modes are 0 to 6 and 12 to 15");
    }
    uint64_t code = static_cast<uint64_t>(176 + mode);
    std::vector<Reply> replies;
    if (!run(res, {{code}}, replies)) return;
    const Reply* r = find_reply(replies, code);
    if (!r) return fail(res, 502, "the server did not answer the request");
    if (r->p2 != 1) return fail(res, 403, "another client is the console and holds the mode");
    g_.link.note_mode_answer(code, replies);
    send_json(res, 200, {{"ok", true}, {"mode", mode_name(static_cast<int>(mode))}});
}

void Api::selection(const HttpRequest& req, HttpResponse& res)
{
    auto j = body(req, res);
    if (!j) return;
    std::string name, reason;
    if (!playlist_name(*j, "name", name, reason)) return fail(res, 400, reason);
    long mode = 0;
    auto it = j->find("mode");
    if (it != j->end() && it->is_string()) {
        for (int m = 0; m < 7; ++m)
            if (strcasecmp(it->get<std::string>().c_str(), mode_names[m]) == 0) mode = m;
        if (mode == 0) return fail(res, 400, "\"mode\" must be a playing mode other than Undefined");
    } else if (!int_field(*j, "mode", 0, 15, mode, reason, false)) {
        return fail(res, 400, reason);
    }
    std::vector<Reply> replies;
    if (!run(res, {{SET_PLIST, mode, 1, name}}, replies)) return;
    const Reply* r = find_reply(replies, SET_PLIST);
    if (!r) return fail(res, 502, "the server did not answer the request");
    if (r->p2 == 1) return send_json(res, 200, {{"ok", true}});
    if (r->p3 == 1) return fail(res, 403, "another client is the console and holds the selection");
    if (r->p3 == 2) return fail(res, 404, "no playlist " + name);
    fail(res, 409, "the playlist is too small to select (two entries at least)");
}

void Api::links(const HttpRequest& req, HttpResponse& res)
{
    long album, track;
    std::string reason;
    if (!int_text(req.get_param_value("album"), "album", album_min, album_max, album, reason) ||
        !int_text(req.get_param_value("track"), "track", 1, 99, track, reason))
        return fail(res, 400, reason);
    std::vector<Reply> replies;
    if (!run(res, {{LINK_QUERY, album, track}}, replies)) return;
    const Reply* r = find_reply(replies, LINK_QUERY);
    if (!r) return fail(res, 502, "the server did not answer the request");
    json chain = json::array();
    std::lock_guard lock(g_.mirror.mutex());
    if (r->p2 == 1) {
        const char* at = r->text.c_str();
        int a, t, used;
        while (sscanf(at, "%d %d%n", &a, &t, &used) == 2) {
            chain.push_back(g_.mirror.track_json(a, t));
            at += used;
        }
    }
    send_json(res, 200, {{"linked", r->p2 == 1}, {"chain", std::move(chain)}});
}

void Api::identify(const HttpRequest& req, HttpResponse& res)
{
    auto j = body(req, res);
    if (!j) return;
    long album = 0;
    std::string reason;
    if (!int_field(*j, "album", 0, album_max, album, reason)) return fail(res, 400, reason);
    if (album != 0 && !valid_album(album)) return fail(res, 400, "\"album\" is not an album number");
    std::vector<Reply> replies;
    if (!run(res, {{CD_WAITING, album, 0}}, replies)) return;
    // The server tells the sender alone what the disc now is.
    for (const Reply& r : replies) {
        if (r.code != KNOWN_CD && r.code != EXOCD) continue;
        auto m = std::make_unique<Message>();
        clear_message(*m, static_cast<int>(r.code));
        m->p2 = r.p2;
        m->p3 = r.p3;
        set_text(*m, r.text.c_str());
        std::vector<Event> events;
        std::lock_guard lock(g_.mirror.mutex());
        g_.mirror.apply(*m, events);
        g_.hub.publish(events);
    }
    if (!find_reply(replies, CD_WAITING)) return fail(res, 502, "the server did not answer the request");
    send_json(res, 200, {{"ok", true}});
}

void Api::routes(httplib::Server& http)
{
    http.Get("/api/state", [this](const HttpRequest&, HttpResponse& res) { get_state(res); });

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
        if (!int_text(req.matches[1], "the album number", 0, album_max, n, reason))
            return fail(res, 400, reason);
        std::lock_guard lock(g_.mirror.mutex());
        json a = g_.mirror.album_json(static_cast<int>(n));
        if (a.is_null()) return fail(res, 404, "no album " + std::to_string(n));
        send_json(res, 200, a);
    });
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

    // Transport.
    static constexpr struct { const char* path; uint64_t code; } transports[] = {
        {"/api/go", GO}, {"/api/pause", PAUSE}, {"/api/skip", SKIP}, {"/api/stop", STOP}};
    for (const auto& t : transports) {
        http.Post(t.path, [this, t](const HttpRequest& req, HttpResponse& res) {
            if (body(req, res)) transport(res, t.code, t.path + 5);
        });
    }

    // The queue, and the same edits on a named playlist.
    http.Post("/api/queue/add", [this](const HttpRequest& req, HttpResponse& res) {
        queue_add(req, res, "current.lst");
    });
    for (const QueueMove& m : queue_moves) {
        http.Post(std::string("/api/queue/") + m.path, [this, &m](const HttpRequest& req, HttpResponse& res) {
            queue_move(req, res, m);
        });
    }

    // Playlists.
    http.Get("/api/playlists", [this](const HttpRequest&, HttpResponse& res) {
        std::lock_guard lock(g_.mirror.mutex());
        send_json(res, 200, {{"playlists", g_.mirror.playlists_json()}});
    });
    http.Get(R"(/api/playlists/([^/]+))", [this](const HttpRequest& req, HttpResponse& res) {
        playlist_show(req.matches[1], res);
    });
    http.Post("/api/playlists/add", [this](const HttpRequest& req, HttpResponse& res) {
        auto j = body(req, res);
        if (!j) return;
        std::string name, reason;
        if (!playlist_name(*j, "name", name, reason)) return fail(res, 400, reason);
        queue_add(req, res, name);
    });
    http.Post("/api/playlists/remove", [this](const HttpRequest& req, HttpResponse& res) {
        auto j = body(req, res);
        if (!j) return;
        std::string name, reason;
        if (!playlist_name(*j, "name", name, reason)) return fail(res, 400, reason);
        json moved = *j;
        moved["playlist"] = name;
        HttpRequest copy = req;
        copy.body = dump_json(moved);
        queue_move(copy, res, queue_moves[0]);
    });
    http.Post("/api/playlists/append", [this](const HttpRequest& req, HttpResponse& res) {
        auto j = body(req, res);
        if (!j) return;
        std::string name, reason;
        if (!playlist_name(*j, "name", name, reason)) return fail(res, 400, reason);
        {
            // Appending a playlist that is not there would create it empty.
            std::lock_guard lock(g_.mirror.mutex());
            if (!g_.mirror.playlists().count(name)) return fail(res, 404, "no playlist " + name);
        }
        std::vector<Reply> replies;
        if (!run(res, {{PLIST_APPEND, 0, 0, name}}, replies)) return;
        const Reply* r = find_reply(replies, PLIST_APPEND);
        if (!r) return fail(res, 502, "the server did not answer the request");
        if (r->p2 != 0 || r->p3 != 0) return fail(res, 500, "the server could not append the playlist");
        send_json(res, 200, {{"ok", true}});
    });
    http.Post("/api/playlists/save", [this](const HttpRequest& req, HttpResponse& res) {
        auto j = body(req, res);
        if (!j) return;
        std::string name, reason;
        if (!playlist_name(*j, "name", name, reason)) return fail(res, 400, reason);
        std::vector<Reply> replies;
        if (!run(res, {{PLIST_KEEP, 0, 0, name}}, replies)) return;
        const Reply* r = find_reply(replies, PLIST_KEEP);
        if (!r) return fail(res, 502, "the server did not answer the request");
        // The server answers a save it has done with its no-change answer.
        if (!no_change(*r)) return fail(res, 500, "the server could not write the playlist");
        std::lock_guard lock(g_.mirror.mutex());
        std::set<std::string> names = g_.mirror.playlists();
        names.insert(name);
        g_.mirror.set_playlists(std::move(names));
        g_.hub.publish(Event{"playlist", {{"name", name}, {"deleted", false},
                                          {"playlists", g_.mirror.playlists_json()}}});
        send_json(res, 200, {{"ok", true}});
    });
    http.Post("/api/playlists/delete", [this](const HttpRequest& req, HttpResponse& res) {
        auto j = body(req, res);
        if (!j) return;
        std::string name, reason;
        if (!playlist_name(*j, "name", name, reason)) return fail(res, 400, reason);
        std::vector<Reply> replies;
        if (!run(res, {{DELETE, 0, 0, name}}, replies)) return;
        if (!find_reply(replies, DELETE)) return fail(res, 502, "the server did not answer the request");
        send_json(res, 200, {{"ok", true}});
    });

    // Playing mode and selection.
    http.Post("/api/mode", [this](const HttpRequest& req, HttpResponse& res) { mode(req, res); });
    http.Post("/api/selection", [this](const HttpRequest& req, HttpResponse& res) { selection(req, res); });

    // Marks and links.
    http.Post("/api/mark", [this](const HttpRequest& req, HttpResponse& res) {
        auto j = body(req, res);
        if (!j) return;
        long album, track;
        if (!album_track(*j, res, album, track, true)) return;
        auto it = j->find("mark");
        const Mark* mark = nullptr;
        if (it != j->end() && it->is_string())
            for (const Mark& m : marks)
                if (it->get<std::string>() == m.name) mark = &m;
        if (!mark) return fail(res, 400, "\"mark\" must be normal, shortlist, noselect, unplayable or offline");
        ack(res, mark->code, album, track);
    });
    http.Post("/api/link", [this](const HttpRequest& req, HttpResponse& res) {
        auto j = body(req, res);
        if (!j) return;
        long album, track, head_album = 0, head_track = 0;
        if (!album_track(*j, res, album, track, true)) return;
        std::string reason;
        if (!int_field(*j, "head_album", 0, album_max, head_album, reason) ||
            !int_field(*j, "head_track", 0, 99, head_track, reason))
            return fail(res, 400, reason);
        if (head_album != 0 && (!valid_album(head_album) || head_track < 1))
            return fail(res, 400, "the head of a chain is an album and a track, or 0 0 to dissolve");
        ack(res, LINK_TRACK, album, track, std::to_string(head_album) + " " + std::to_string(head_track));
    });

    // The drive.
    http.Post("/api/cd/rip", [this](const HttpRequest& req, HttpResponse& res) {
        auto j = body(req, res);
        if (!j) return;
        long album, track;
        if (album_track(*j, res, album, track, true)) ack(res, RET_QUEUE, album, track);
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
            album = g_.mirror.disc_json().value("album", 0);
        }
        std::string reason;
        if (!int_field(*j, "album", 0, album_max, album, reason, false)) return fail(res, 400, reason);
        if (album != 0 && !valid_album(album)) return fail(res, 400, "\"album\" is not an album number");
        ack(res, CD_EJECT, album);
    });
    http.Post("/api/cd/identify", [this](const HttpRequest& req, HttpResponse& res) { identify(req, res); });
}

}  // namespace

std::shared_ptr<void> add_api_routes(httplib::Server& http, Gateway& gateway)
{
    auto api = std::make_shared<Api>(gateway);
    api->routes(http);
    return api;
}
