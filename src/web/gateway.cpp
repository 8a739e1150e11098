/*
 * Joins the parts of the program and maps URLs onto them. The constructor sets up the HTTP server
 * and registers the routes; bind, run and stop then drive the parts in that order. A page's event
 * stream starts with the mirror's snapshot and goes on with what the hub hands out, while the
 * listening routes do the same with Listeners, which the audio source feeds. The handlers run on
 * the server's worker threads, so the mirror is locked while a snapshot is taken. The first
 * matching route answers, which is why the catch-all patterns are registered last.
 */
#include "web/gateway.h"

#include <fstream>
#include "web/http.h"
#include <sstream>

#include "web/api.h"
#include "web/art.h"
#include "web/bounded_server.h"
#include "web/page_files.h"

namespace {

using HttpRequest = httplib::Request;
using HttpResponse = httplib::Response;

// The page runs only its own files: no inline script, nothing from elsewhere.
constexpr const char* page_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "media-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'; form-action 'none'";

// A quiet event stream is woken every gone_check_ms, and the idle waits are added up: 15 of 1000
// ms make one keep-alive.
constexpr int keep_alive_ms = 15000;
constexpr int gone_check_ms = 1000;

// A request's headers and body arrive within this, however slowly the client
// sends them.
constexpr std::chrono::milliseconds request_time{10000};

}  // namespace

// Splits at the last colon, so "[::1]:7780" gives host "::1" and port 7780. host and port are
// written only after the port has passed its checks; on false they keep their old values.
bool parse_address(const std::string& text, std::string& host, int& port)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
    std::string digits = text.substr(colon + 1);
    // At most five characters, digits only: std::stol can neither throw nor overflow, and "99999"
    // gets as far as the range check below.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    long p = std::stol(digits);
    if (p < 1 || p > 65535) return false;
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    port = static_cast<int>(p);
    return true;
}

// opts is moved from, so the other initialisers read options, the first member declared. Members
// are built in the order of the class, not of this list: mirror and hub must stay declared before
// link, and listeners before audio, which are handed references to them.
Gateway::Gateway(GatewayOptions opts)
    : options(std::move(opts)),
      hub(options.max_event_streams, 4u << 20, options.max_streams_per_address),
      link(options.server_host, options.server_port, mirror, hub),
      listeners(options.max_listeners, options.listener_behind_ms),
      audio(options.server_host, options.server_port, listeners),
      access(AccessOptions{options.pin, options.party, options.hosts, options.listen_port}),
      http_(std::make_unique<BoundedServer>(max_body_bytes, request_time))
{
    // http_ is typed as the plain httplib server; the cast holds because the initialiser above put
    // a BoundedServer there.
    auto* bounded = static_cast<BoundedServer*>(http_.get());
    bounded->set_max_per_address(options.max_per_address);
    // An empty optional lets the request go on; otherwise the status and reason from access become
    // the refusal.
    bounded->set_guard([this](const HttpRequest& req) -> std::optional<BoundedServer::Refusal> {
        if (auto r = access.check(req)) return BoundedServer::Refusal{r->status, r->reason};
        return std::nullopt;
    });
    if (options.page_dir.empty()) options.page_dir = default_page_dir();
    // Every event stream and every listener holds a thread for as long as
    // it stays open; the rest serve requests.
    size_t threads = options.max_listeners + options.max_event_streams + 16;
    // With the default options this is 64 + 64 + 16 = 144 threads. The number is captured by value
    // because httplib calls this factory when it begins to listen, long after the constructor's
    // locals are gone.
    http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    http_->set_keep_alive_max_count(100);
    http_->set_keep_alive_timeout(5);
    http_->set_read_timeout(5);
    http_->set_write_timeout(5);
    routes();
}

Gateway::~Gateway() { stop(); }

// Takes the port without serving yet, so that a failure comes back as text before link and audio
// have been started.
bool Gateway::bind(std::string& error)
{
    if (!http_->bind_to_port(options.listen_host, options.listen_port)) {
        error = "cannot listen on " + options.listen_host + ":" + std::to_string(options.listen_port);
        return false;
    }
    static_cast<BoundedServer*>(http_.get())->widen_backlog();
    return true;
}

// Needs a successful bind() and blocks in listen_after_bind until the HTTP server is stopped.
void Gateway::run()
{
    link.start();
    audio.start();
    http_->listen_after_bind();
}

void Gateway::stop()
{
    hub.shutdown();
    listeners.shutdown();
    if (http_) http_->stop();
    link.stop();
    audio.stop();
}

void Gateway::routes()
{
    httplib::Server& http = *http_;
    // The result is held as a shared_ptr<void>: the gateway keeps it alive without knowing its
    // type. This call must stay ahead of the "/api/(.*)" route, which would otherwise answer these
    // paths.
    api_ = add_api_routes(http, *this);

    http.Get("/api/events", [this](const HttpRequest& req, HttpResponse& res) {
        std::shared_ptr<EventHub::Stream> stream;
        {
            // The snapshot and the stream start together: no change falls between.
            std::lock_guard lock(mirror.mutex());
            stream = hub.open(PageEvent{"state", mirror.snapshot()}, req.remote_addr);
        }
        if (!stream) {
            res.status = 503;
            res.set_content(dump_json({{"error", "too many event streams"}}), "application/json");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        // A page that went is noticed within a second: its place among the
        // streams of its address is free again at once (a phone that
        // reloads its page would otherwise wait for its own old streams).
        auto quiet_ms = std::make_shared<int>(0);
        // httplib calls the provider again after each true and ends the response on false. The
        // last callback gives the stream back to the hub whether the response succeeded or not; it
        // and the provider share ownership of the stream.
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream, quiet_ms](size_t, httplib::DataSink& sink) {
                std::string out;
                for (;;) {
                    switch (hub.next(stream, out, gone_check_ms)) {
                    case EventHub::Next::event: *quiet_ms = 0; return sink.write(out.data(), out.size());
                    case EventHub::Next::closed: return false;
                    case EventHub::Next::idle: break;
                    }
                    // Asked only after an idle wait: with nothing to write, no failed write would
                    // show that the page has left.
                    if (client_gone()) return false;
                    if ((*quiet_ms += gone_check_ms) >= keep_alive_ms) {
                        *quiet_ms = 0;
                        // A line beginning with a colon is a comment to an event stream's reader,
                        // so the page sees no event. 14 is the text's length in bytes, both line
                        // feeds included.
                        return sink.write(": keep-alive\n\n", 14);
                    }
                }
            },
            [this, stream](bool) { hub.close(stream); });
    });

    // Builds one handler per format. The type pointer is captured as it is, so callers must pass a
    // string that lives as long as the server, such as a literal.
    auto listen = [this](ListenFormat format, const char* type) {
        return [this, format, type](const HttpRequest& req, HttpResponse& res) {
            // A live stream has no byte positions: a player's "Range: bytes=0-"
            // gets the stream from now, not a part of it.
            const_cast<HttpRequest&>(req).ranges.clear();
            auto l = listeners.add(format);
            if (!l) {
                res.status = 503;
                res.set_content(dump_json({{"error", "too many listeners"}}), "application/json");
                return;
            }
            res.set_header("Cache-Control", "no-store");
            // The body has neither a length nor chunks, so only the closing of the connection
            // marks its end.
            res.set_header("Connection", "close");
            res.set_content_provider(
                type,
                [this, l](size_t, httplib::DataSink& sink) {
                    std::string out;
                    switch (listeners.next(l, out, 1000)) {
                    case Listeners::Next::data: return sink.write(out.data(), out.size());
                    // Nothing was written, but true makes httplib call again, so a pause in the
                    // audio does not end the stream.
                    case Listeners::Next::idle: return true;
                    case Listeners::Next::closed: break;
                    }
                    return false;
                },
                [this, l](bool) { listeners.remove(l); });
        };
    };
    http.Get("/listen.ogg", listen(ListenFormat::ogg, "audio/ogg"));
    http.Get("/listen.opus", listen(ListenFormat::ogg, "audio/ogg"));
    http.Get("/listen.wav", listen(ListenFormat::wav, "audio/wav"));

    // Who the page is to the gateway, and the PIN it asks once.
    http.Get("/api/access", [this](const HttpRequest& req, HttpResponse& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(access.describe(req), "application/json");
    });
    http.Post("/api/login", [this](const HttpRequest& req, HttpResponse& res) {
        auto answer = [&](int status, const json& j) {
            res.status = status;
            res.set_header("Cache-Control", "no-store");
            res.set_content(dump_json(j), "application/json");
        };
        // Parsing without exceptions yields a discarded value for bad JSON, which is no object. A
        // missing pin, or one sent as a number, likewise becomes an empty string and goes through
        // login like any other attempt.
        json j = json::parse(req.body, nullptr, false);
        std::string pin = j.is_object() && j.value("pin", json()).is_string() ? j["pin"].get<std::string>() : "";
        switch (access.login(req.remote_addr, pin)) {
        case Access::Login::ok:
            res.set_header("Set-Cookie", access.pin_cookie());
            return answer(200, {{"ok", true}, {"role", "admin"}});
        // Answered like ok, but without a cookie.
        case Access::Login::no_pin: return answer(200, {{"ok", true}, {"role", "admin"}});
        case Access::Login::wrong: return answer(403, {{"error", "that is not the PIN"}});
        case Access::Login::too_many:
            return answer(429, {{"error", "too many wrong PINs from this address: wait a while"}});
        }
    });
    http.Post("/api/logout", [](const HttpRequest&, HttpResponse& res) {
        res.set_header("Set-Cookie", Access::forget_cookie());
        res.set_header("Cache-Control", "no-store");
        res.set_content(dump_json({{"ok", true}}), "application/json");
    });
    http.Get(R"(/api/art/(\d{1,4}))", [this](const HttpRequest& req, HttpResponse& res) {
        // The pattern admits one to four digits, so stoi sees at most 9999 and cannot throw.
        int album = std::stoi(req.matches[1]);
        auto fetch = [this](int a, ArtCache::Cover& cover) {
            // Starts as no_answer, so that this is also the result when with_requests never gets
            // to run the lambda.
            auto result = ArtCache::Fetch::no_answer;
            link.with_requests([&](Connection& c) {
                result = fetch_art(c, a, cover);
                return result != ArtCache::Fetch::no_answer;
            });
            return result;
        };
        // The disc in the drive has no cover; nor has anything while the
        // server does not answer.
        ArtCache::Cover cover;
        bool known = album >= 1 && mirror.covers.cover(album, fetch, cover);
        serve_cover(known ? &cover : nullptr, req, res);
    });

    // Gives an unknown API path a JSON error; without it the path would fall through to the page's
    // files and get plain text.
    http.Get("/api/(.*)", [](const HttpRequest&, HttpResponse& res) {
        res.status = 404;
        res.set_content(dump_json({{"error", "no such API path"}}), "application/json");
    });

    // Everything else is a file of the page, or nothing.
    http.Get("/(.*)", [this](const HttpRequest& req, HttpResponse& res) {
        std::string file, type;
        if (!page_file(options.page_dir, req.path, file, type)) {
            res.status = 404;
            res.set_content("Not found\n", "text/plain");
            return;
        }
        std::ifstream in(file, std::ios::binary);
        std::stringstream content;
        // The file is read anew for each request, so a changed page is served without a restart;
        // no-cache makes the browser ask again before it uses its copy.
        content << in.rdbuf();
        res.set_header("Content-Security-Policy", page_policy);
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-cache");
        res.set_content(content.str(), type.c_str());
    });
}
