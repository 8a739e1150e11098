// What the gateway's tests stand on: the mevra-web binary started for real
// on a leased port (and killed at the end), plain HTTP calls to it, an
// event-stream reader, and a small stand-in Mevra server whose every
// received message is recorded and which can stream audio blocks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "harness/server_root.h"

namespace mevra_test {

using nlohmann::json;

struct HttpResult {
    int status = 0;          // 0: no answer
    std::string body;
    std::map<std::string, std::string> headers;
    json data() const;       // the body as JSON (null when it is not)
};

// One request on a fresh connection to 127.0.0.1:port; raw_path is sent as
// given (so tests can send paths a client library would tidy up).  headers
// are further "Name: value\r\n" lines; one of them may replace the Host.
HttpResult http_request(int port, const std::string& method, const std::string& raw_path,
                        const std::string& body = "", const std::string& content_type = "",
                        int timeout_ms = 15000, const std::string& headers = "");

// A connection to 127.0.0.1:port for bytes no client library would send,
// closed at the end.
class RawConnection {
public:
    // from: a source address of the loopback other than 127.0.0.1, which
    // stands for another machine of the network.
    explicit RawConnection(int port, const std::string& from = "");
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    int fd() const { return fd_; }
    // Sends all of bytes; false once the peer has closed or reset.
    bool send(const std::string& bytes);

private:
    int fd_ = -1;
};

// Percent-encodes a query value.
std::string url_escape(const std::string& s);

class WebGateway {
public:
    // A gateway for the server at server_port, with extra command-line
    // arguments; with a --pin among them, get() and post() send the PIN.
    explicit WebGateway(int server_port, std::vector<std::string> extra = {});
    ~WebGateway();
    WebGateway(const WebGateway&) = delete;
    WebGateway& operator=(const WebGateway&) = delete;

    // Starts it and waits until it answers (and, when asked, until it is
    // connected to its server); false with the reason in failure().
    bool start(bool wait_connected = true);
    void stop();
    bool wait_connected(bool connected, int timeout_ms = 15000);
    const std::string& failure() const { return failure_; }

    int port() const { return lease_.port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }
    pid_t pid() const { return pid_; }

    HttpResult get(const std::string& path);
    HttpResult post(const std::string& path, const json& body = json::object());
    json state() { return get("/api/state").data(); }

private:
    PortLease lease_;
    int server_port_;
    std::vector<std::string> extra_;
    std::string pin_header_;
    pid_t pid_ = 0;
    std::string failure_;
};

struct WebEvent {
    std::string name;
    json data;
};

// Reads /api/events in a thread of its own.
class EventReader {
public:
    explicit EventReader(int port);
    ~EventReader();
    // The next event called name (for which match holds, when given); the
    // events before it are passed over.
    std::optional<WebEvent> wait_for(const std::string& name,
                                     const std::function<bool(const json&)>& match = {},
                                     int timeout_ms = 15000);

private:
    void run();
    int port_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<WebEvent> events_;
    bool ended_ = false;
};

// A stand-in server speaking the protocol: it greets, answers the requests
// the gateway makes when it connects (albums from albums(), an empty
// queue, mode 3), acknowledges everything else, and registers AUDIO.
class FakeServer {
public:
    struct Received {
        uint64_t code;
        int64_t p2, p3;
        std::string text;
    };

    FakeServer();
    ~FakeServer();
    int port() const { return lease_.port(); }
    void set_album(int number, const std::string& text);

    std::vector<Received> received();
    // Waits until a message with code has been received after index from;
    // its index, or -1.
    int wait_received(uint64_t code, size_t from = 0, int timeout_ms = 10000);
    // Waits until an AUDIO registration is held.
    bool wait_audio_client(int timeout_ms = 10000);
    // One audio block to every registered listener connection.
    void send_audio(const int16_t* pcm, int frames);
    void broadcast(uint64_t code, int64_t p2, int64_t p3, const std::string& text);

private:
    void run();
    void serve(int fd, std::string& buf);
    void reply(int fd, uint64_t code, int64_t p1, int64_t p2, int64_t p3, const std::string& text);
    PortLease lease_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<int, std::string> conns_;   // descriptor -> bytes not yet framed
    std::vector<int> audio_;
    std::map<int, std::string> albums_;
    std::vector<Received> received_;
    bool stop_ = false;
};

// A temporary directory removed at the end.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string path;
};

}  // namespace mevra_test
