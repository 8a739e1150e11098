/*
 * Translates between Snapcast's JSON-RPC lines and the server's requests in a single thread.
 * run_snapcast_control polls standard input and the ServerWatch connection; each complete input
 * line goes to snapcast_answer, which builds the answer and names a request code but sends nothing
 * itself. The loop sends that code, and only then writes the answer, so a failed send can still
 * turn it into an error. Changes travel the other way through the ServerWatch callback, as
 * Properties notifications.
 */
#include "cast/snapcast_control.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

#include "cast/server_watch.h"
#include "server/clock.h"
#include "server/message.h"

using nlohmann::json;

namespace {

// Repeats after short writes until the line is out; on an error the rest is dropped. dump escapes
// newlines inside strings, so a message stays on one line.
void write_line(const json& j)
{
    std::string line = j.dump() + "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

json error_answer(const json& id, int code, const char* message)
{
    // id repeats the request's own, or is null when the request could not be parsed.
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace

json snapcast_properties(const TrackInfo& now, bool paused, bool connected, const std::string& art_url)
{
    json p = {{"playbackStatus", !now.playing() ? "stopped" : paused ? "paused" : "playing"},
              {"loopStatus", "none"},
              {"shuffle", false},
              {"canGoNext", connected},
              {"canGoPrevious", false},
              {"canPlay", connected},
              {"canPause", connected && now.playing()},
              {"canSeek", false},
              {"canControl", connected}};
    // While nothing plays, the metadata key is absent rather than empty.
    if (now.playing()) {
        json meta = {{"title", now.title}, {"trackNumber", now.track}};
        char id[32];
        snprintf(id, sizeof id, "%04d/%02d", now.album, now.track);
        meta["trackId"] = id;
        // The artist goes out as a list, here with one name.
        if (!now.artist.empty()) meta["artist"] = json::array({now.artist});
        if (!now.album_title.empty()) meta["album"] = now.album_title;
        if (!art_url.empty()) meta["artUrl"] = art_url_for(art_url, now.album);
        p["metadata"] = meta;
    }
    return p;
}

json snapcast_answer(const std::string& line, const TrackInfo& now, bool paused, bool connected,
                     const std::string& art_url, int& request_code)
{
    request_code = 0;
    // The false argument makes a syntax error return a discarded value instead of throwing.
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return error_answer(nullptr, -32700, "Parse error");
    json id = request.value("id", json());
    std::string method = request.value("method", "");
    if (method == "Plugin.Stream.Player.GetProperties")
        return {{"jsonrpc", "2.0"}, {"id", id}, {"result", snapcast_properties(now, paused, connected, art_url)}};
    if (method == "Plugin.Stream.Player.SetProperty")
        return {{"jsonrpc", "2.0"}, {"id", id}, {"result", "ok"}};  // nothing of ours is a property to set
    if (method != "Plugin.Stream.Player.Control") return error_answer(id, -32601, "Method not found");
    json params = request.value("params", json::object());
    // While a track plays, play needs no request and pause sends PAUSE. While it is paused, or
    // when nothing plays, play sends GO and pause needs no request. playPause sends PAUSE in the
    // first case and GO in the others.
    std::string command = params.is_object() ? params.value("command", "") : "";
    // The DJ's GO resumes a pause, PAUSE toggles it: each command asks for
    // the state it names, so one sent twice does not undo itself.
    if (command == "play") request_code = now.playing() && !paused ? 0 : GO;
    else if (command == "pause") request_code = now.playing() && !paused ? PAUSE : 0;
    else if (command == "playPause") request_code = now.playing() && !paused ? PAUSE : GO;
    else if (command == "next") request_code = SKIP;
    else if (command == "stop") request_code = STOP;
    else return error_answer(id, -32602, "Command not supported");
    // request_code stays set here; the caller's send then fails as well and yields the same error.
    // A command that needs no request is answered ok even without a connection.
    if (request_code && !connected) return error_answer(id, -32000, "The Mevra server is not connected");
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", "ok"}};
}

// Returns 0 when stop is set or the input ends, and 1 when poll fails.
int run_snapcast_control(const CastSettings& settings, const std::atomic<bool>& stop)
{
    // Keeps the callback from sending Properties before the Ready line has gone out.
    bool ready_sent = false;
    auto tell = [&](const TrackInfo& now, bool paused, bool connected) {
        write_line({{"jsonrpc", "2.0"},
                    {"method", "Plugin.Stream.Player.Properties"},
                    {"params", snapcast_properties(now, paused, connected, settings.art_url)}});
    };
    ServerWatch watch(settings.server, [&](const TrackInfo& now, bool paused) {
        if (ready_sent) tell(now, paused, true);
    });
    write_line({{"jsonrpc", "2.0"}, {"method", "Plugin.Stream.Ready"}});
    ready_sent = true;
    std::string input;
    bool was_connected = false;
    long next_refresh = 0;
    while (!stop) {
        watch.ensure_connected();
        // The callback reports only changes of track or pause, so gaining or losing the server is
        // told here.
        if (watch.connected() != was_connected) {
            was_connected = watch.connected();
            tell(watch.now(), watch.paused(), was_connected);
        }
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {watch.fd(), POLLIN, 0}};
        // The half-second limit lets the loop look at stop, reconnect and refresh when nothing
        // arrives.
        int ready = poll(fds, watch.fd() >= 0 ? 2 : 1, 500);
        if (ready < 0 && errno != EINTR) return 1;
        // Called even when poll found nothing, as messages may be waiting in the buffer or among
        // those passed over during an album lookup.
        if (watch.fd() >= 0) watch.readable(ready > 0 && fds[1].revents != 0);
        if (ready > 0 && fds[0].revents) {
            char chunk[4096];
            ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            if (n == 0 || (n < 0 && errno != EINTR)) return 0;  // snapserver has gone
            if (n > 0) input.append(chunk, static_cast<size_t>(n));
            // One read may bring several lines or part of one; an unfinished line stays in input
            // for the next read.
            for (size_t nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
                std::string line = input.substr(0, nl);
                input.erase(0, nl + 1);
                if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                int code = 0;
                json answer = snapcast_answer(line, watch.now(), watch.paused(), watch.connected(),
                                              settings.art_url, code);
                if (code && !watch.send(code)) answer = error_answer(answer.value("id", json()), -32000,
                                                                     "The Mevra server is not connected");
                write_line(answer);
                // The state the request made, at once: PAUSE has no broadcast.
                if (code) next_refresh = 0;
            }
        }
        long now = monotonic_ms();
        if (watch.connected() && now >= next_refresh) {
            // Neither a pause nor its end is broadcast: asked for now and then.
            watch.refresh();
            // A request sent above set next_refresh to 0, so its effect is asked for in the same
            // turn; otherwise two seconds pass between questions.
            next_refresh = now + 2000;
        }
    }
    return 0;
}
