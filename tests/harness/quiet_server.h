// A stand-in Mevra server for client tests, on 127.0.0.1 at a leased port.
// It greets every connection, sending broadcasts ahead of the greeting's
// answer when told to (as the real server does to a connection it has
// accepted but not yet greeted), answers the requests its responder has
// answers for, and leaves every other request unanswered, as a server busy
// elsewhere does (a CD database lookup holds it for up to 30 s); a test
// broadcasts what it likes.  Or it never answers the greeting and
// broadcasts to the connection every few milliseconds instead.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness/client.h"
#include "harness/server_root.h"

namespace mevra_test {

class QuietServer {
public:
    // The messages sent back for a request on a connection (numbered 1, 2,
    // ... as they come); none leaves it unanswered.
    using Responder = std::function<std::vector<Reply>(const Reply& request, int connection)>;
    struct Behaviour {
        // PLIST_UPDATE broadcasts, p2 counting 1, 2, ...: these before the
        // greeting's answer, then these after it, all in one write.
        int broadcasts_before_greeting = 0;
        int broadcasts_after_greeting = 0;
        bool greets = true;  // false: broadcasts keep coming instead
        Responder responder;
    };
    // The greeting's answer names the connection this number.
    static constexpr int connection_number = 7;

    QuietServer() : QuietServer(Behaviour{}) {}
    explicit QuietServer(Behaviour behaviour);
    ~QuietServer();
    QuietServer(const QuietServer&) = delete;
    QuietServer& operator=(const QuietServer&) = delete;

    int port() const { return lease_.port(); }
    // The codes of the requests received so far (the greetings left out).
    std::vector<uint64_t> requests() const;
    // Waits until a request with the code has been received.
    bool wait_for_request(uint64_t code, int timeout_ms = 10000);
    // Waits until count greetings in all have been answered.
    bool wait_for_greetings(int count, int timeout_ms = 10000);
    // Sends msg to every connection greeted by now.
    void broadcast(const Reply& msg);

private:
    struct Accepted {
        int number;
        std::string in;  // bytes not yet framed
    };
    void serve();
    void take(int fd, Accepted& c);
    void broadcast_to_ungreeted();
    void send_broadcasts();

    PortLease lease_;
    Behaviour behaviour_;
    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    int wake_[2] = {-1, -1};                  // broadcasts are waiting
    std::map<int, Accepted> connections_;  // by descriptor
    int accepted_ = 0;
    std::set<int> greeted_;
    std::thread thread_;
    mutable std::mutex mutex_;  // guards what follows
    std::condition_variable changed_;
    std::vector<uint64_t> requests_;
    int greetings_ = 0;
    std::vector<Reply> broadcasts_;  // to be sent
};

}  // namespace mevra_test
