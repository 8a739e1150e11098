// The gateway's side of the protocol.  Two connections to the server: the
// event connection only listens, so every message on it is a broadcast and
// means exactly what it says; the request connection carries the users'
// requests one exchange at a time, each closed by a GETTIME fence, so that
// everything the server answered to it is known to have arrived.  Both are
// read all the time by one link thread (a client that stops reading would
// hold up the whole server), which also reconnects when the server goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.h"
#include "web/event_hub.h"
#include "web/mirror.h"

struct Request {
    uint64_t code;
    int64_t p2 = 0;
    int64_t p3 = 0;
    std::string text{};
};

struct Reply {
    uint64_t code;
    int64_t p1, p2, p3;
    std::string text;
};

// Connection::open greets through a buffer shared by every connection of the
// process; the gateway's threads take turns with this.
bool open_connection(Connection& c, const std::string& host, int port, int timeout_ms = 5000);
// The playlist names of a DIRLIST answer, the queue left out.
std::set<std::string> playlist_names(const std::string& listing);
// Writes requests on fd in the wire format, one write per message.
bool send_requests(int fd, const std::vector<Request>& requests);

class ServerLink {
public:
    ServerLink(std::string host, int port, Mirror& mirror, EventHub& hub);
    ~ServerLink();
    void start();
    void stop();

    enum class Result { answered, not_connected, timed_out };
    // Sends the requests and collects every message the request connection
    // receives until the fence's answer; broadcasts among them are left in.
    Result exchange(const std::vector<Request>& requests, std::vector<Reply>& replies,
                    int timeout_ms = 10000);

    bool ready();
    const std::string& host() const { return host_; }
    int port() const { return port_; }

    // The answer to GET_MODE within replies, applied to the mirror; events for
    // what changed are published.
    void apply_mode_answer(const std::vector<Reply>& replies);
    // Keeps the mirror's view of who the console is in step with a mode
    // request's answer.
    void note_mode_answer(uint64_t code, const std::vector<Reply>& replies);

private:
    void run();
    void resync_loop();
    bool connect_all();
    bool load();
    bool load_catalogue();
    bool collect(const std::vector<Request>& requests, std::vector<Reply>& out);
    void serve();
    void take_event(const Message& msg);
    void take_request_message(const Message& msg);
    void disconnect();
    void sleep_for(int ms);

    std::string host_;
    int port_;
    Mirror& mirror_;
    EventHub& hub_;
    Connection events_;
    Connection requests_;

    std::mutex exchange_mutex_;  // one exchange at a time; held while the fds are replaced
    std::mutex pending_mutex_;
    std::condition_variable pending_cv_;
    struct Pending {
        std::vector<Reply>* out = nullptr;
        bool done = false;
        bool failed = false;
    };
    Pending* pending_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> console_{false};  // our request connection is the server's console

    std::atomic<bool> stop_{false};
    std::mutex sleep_mutex_;
    std::condition_variable sleep_cv_;
    std::thread link_thread_;
    std::thread resync_thread_;
};
