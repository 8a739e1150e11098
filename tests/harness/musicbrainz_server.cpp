/*
 * Serves HTTP on loopback with cpp-httplib, mostly from files in a directory. The base class owns
 * the server, its listening thread, and a request log and stop flag guarded by one mutex; a
 * derived constructor registers its routes and then calls start, which binds and launches the
 * thread. Handlers run on the library's threads and note the request before they build the reply.
 * Destruction raises the flag before stopping the server, so that a streamed body still in
 * progress can end.
 */
#include "harness/musicbrainz_server.h"

#include <httplib.h>

#include <fstream>
#include <sstream>

namespace mevra_test {

namespace {

bool read_file(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    // On failure out is left as it was.
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// The request's target as it came, query included.
std::string path_with_query(const httplib::Request& req) { return req.target.empty() ? req.path : req.target; }

}  // namespace

// The header only forward-declares the library's server, so it is created and destroyed here,
// where the type is complete.
WebStandIn::WebStandIn() : server_(std::make_unique<httplib::Server>()) {}

WebStandIn::~WebStandIn()
{
    {
        // The lock is released before the join, because handlers still running need it in note and
        // stopping. By now the derived part is gone, so handlers may use only base members and
        // their own captured copies.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::vector<WebRequest> WebStandIn::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void WebStandIn::note(const std::string& path, const std::string& agent)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The time is taken under the lock, so it never runs backwards from one entry to the next.
    requests_.push_back({path, agent, std::chrono::steady_clock::now()});
}

bool WebStandIn::stopping() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

void WebStandIn::start()
{
    // One request per connection: no idle kept-alive connection holds a worker thread when the
    // server is to stop.
    server_->set_keep_alive_max_count(1);
    // Binding on the caller's thread lets a port in use surface as an exception from the derived
    // constructor, before any thread exists.
    if (!server_->bind_to_port("127.0.0.1", port())) throw std::runtime_error("web stand-in: bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Bound and listening already: a connection waits for the thread.
}

MusicBrainzServer::MusicBrainzServer(const std::string& dir, Answer answer)
{
    // dir and answer are captured by value because the handler outlives the constructor's
    // parameters. The pattern takes a single path segment, which becomes the file's name.
    server_->Get(R"(/ws/2/discid/([^/]+))", [this, dir, answer](const httplib::Request& req, httplib::Response& res) {
        note(path_with_query(req), req.get_header_value("User-Agent"));
        switch (answer) {
        case Answer::files: {
            std::string body;
            if (read_file(dir + "/" + req.matches[1].str() + ".json", body)) {
                res.set_content(body, "application/json; charset=utf-8");
            } else {
                res.status = 404;
                res.set_content(R"({"error": "Not Found", "help": "For usage, please see: https://musicbrainz.org/development/mmd"})",
                                "application/json; charset=utf-8");
            }
            return;
        }
        case Answer::slow:
        case Answer::endless:
            // The library calls this again as long as it returns true. The sleep paces the calls,
            // so a stop is noticed after about 50 ms.
            res.set_chunked_content_provider("application/json", [this, answer](size_t, httplib::DataSink& sink) {
                // Slow: nothing after the headers; endless: a little, for ever.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (stopping()) return false;
                if (answer == Answer::endless) sink.write("{\"releases\": [   ", 17);
                // Turns false once the client has gone, which ends the stream without waiting for
                // a stop.
                return sink.is_writable();
            });
            return;
        // 3,145,728 spaces before "{}" are still valid JSON, so only the length can make a client
        // refuse it.
        case Answer::over_long: res.set_content(std::string(3 * 1024 * 1024, ' ') + "{}", "application/json"); return;
        case Answer::not_json: res.set_content("<html><body>Down for maintenance</body></html>", "text/html"); return;
        case Answer::busy:
            res.status = 503;
            res.set_content(R"({"error": "Your requests are exceeding the allowable rate limit."})", "application/json");
            return;
        }
    });
    start();
}

CoverArtServer::CoverArtServer(const std::string& dir)
{
    server_->Get(R"(/release/([^/]+)/front-500)", [this, dir](const httplib::Request& req, httplib::Response& res) {
        note(req.path, req.get_header_value("User-Agent"));
        for (const char* ext : {".jpg", ".png"}) {
            std::string body;
            // The body is read only to learn whether the file exists; the redirect's target reads
            // it again. When both files are there, the .jpg wins.
            if (read_file(dir + "/" + req.matches[1].str() + ext, body)) {
                res.set_redirect("/store/" + req.matches[1].str() + ext, 307);
                return;
            }
        }
        res.status = 404;
        res.set_content("Not Found", "text/plain");
    });
    server_->Get(R"(/store/(.+))", [this, dir](const httplib::Request& req, httplib::Response& res) {
        // A client that follows the redirect leaves two entries for one cover, the /release/ path
        // and then this one.
        note(req.path, req.get_header_value("User-Agent"));
        std::string body;
        if (!read_file(dir + "/" + req.matches[1].str(), body)) {
            res.status = 404;
            return;
        }
        res.set_content(body, req.path.size() > 4 && req.path.substr(req.path.size() - 4) == ".png" ? "image/png"
                                                                                                   : "image/jpeg");
    });
    start();
}

std::string tiny_jpeg()
{
    // The literals hold no zero byte, so converting them from C strings keeps them whole: 4 + 60 +
    // 2 gives 66 bytes.
    std::string data = "\xff\xd8\xff\xe0";
    data += std::string(60, 'j');
    data += "\xff\xd9";
    return data;
}

}  // namespace mevra_test
