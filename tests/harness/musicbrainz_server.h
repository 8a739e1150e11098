// Small stand-ins for the MusicBrainz web service and the Cover Art
// Archive, on 127.0.0.1 at leased ports, for tests.  The MusicBrainz one
// answers GET /ws/2/discid/ID with the file "ID.json" of its directory
// (404 with the service's error JSON when there is none) and can answer
// slowly, endlessly, at too great a length or with what is not JSON.  The
// art one answers GET /release/MBID/front-500 with the file "MBID.jpg" or
// "MBID.png" of its directory, through a redirect to /store/ as the
// archive does.  Both note every request: path, User-Agent and time.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/server_root.h"

namespace httplib {
class Server;
}

namespace mevra_test {

struct WebRequest {
    std::string path;  // with the query
    std::string user_agent;
    std::chrono::steady_clock::time_point at;
};

class WebStandIn {
public:
    WebStandIn();
    virtual ~WebStandIn();
    WebStandIn(const WebStandIn&) = delete;
    WebStandIn& operator=(const WebStandIn&) = delete;

    int port() const { return lease_.port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
    std::vector<WebRequest> requests() const;

protected:
    void note(const std::string& path, const std::string& agent);
    void start();  // once the routes are set
    bool stopping() const;

    std::unique_ptr<httplib::Server> server_;

private:
    PortLease lease_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<WebRequest> requests_;
    bool stopping_ = false;
};

class MusicBrainzServer : public WebStandIn {
public:
    enum class Answer {
        files,      // the directory's files
        slow,       // the headers, then nothing
        endless,    // a body that never ends
        over_long,  // a body far past any disc's answer
        not_json,   // status 200 and an HTML page
        busy,       // status 503, as the service answers past its rate
    };
    explicit MusicBrainzServer(const std::string& dir, Answer answer = Answer::files);
};

class CoverArtServer : public WebStandIn {
public:
    explicit CoverArtServer(const std::string& dir);
};

// The start of a JPEG file, then filler: enough to be taken for a cover.
std::string tiny_jpeg();

}  // namespace mevra_test
