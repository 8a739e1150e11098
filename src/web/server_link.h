// The gateway's side of the protocol.  Two connections to the server: the
// event connection only listens, so every message on it is a broadcast and
// means exactly what it says; the request connection carries the users'
// requests, one exchange at a time, through the client helpers.  The link
// thread reads both all the time (a client that stops reading would hold
// up the whole server): the request connection whenever no exchange holds
// it.  It reconnects when the server goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.h"
#include "client/request.h"
#include "web/event_hub.h"
#include "web/mirror.h"

// The client helpers greet and send through a buffer shared by every
// connection of the process; the gateway's threads take turns with it.
std::mutex& wire_mutex();
bool open_connection(Connection& c, const std::string& host, int port, int timeout_ms = 5000);
// Writes one message on fd without that shared buffer.
bool send_message(int fd, uint64_t code, int64_t p2, int64_t p3, const std::string& text);

class ServerLink {
public:
    ServerLink(std::string host, int port, Mirror& mirror, EventHub& hub);
    ~ServerLink();
    void start();
    void stop();

    enum class Result { answered, not_connected, timed_out };
    // Runs exchange on the request connection, which is its alone meanwhile.
    // exchange returns false when an answer did not come; the connection is
    // then started afresh, since later answers could not be matched.
    Result with_requests(const std::function<bool(Connection&)>& exchange);

    bool ready();
    // Asks for the mode and the playing track and publishes what changed.
    void refresh_mode();
    // Whether the request connection is the server's console.
    void set_console(bool console) { console_ = console; }

private:
    void run();
    void resync_loop();
    bool connect_all();
    bool load();
    void serve();
    void take_event(const Message& msg);
    void drain_requests();
    void apply_mode(const ModeReport& report, bool publish);
    void disconnect();
    void refresh_disc();
    void sleep_for(int ms);

    std::string host_;
    int port_;
    Mirror& mirror_;
    EventHub& hub_;
    Connection events_;
    Connection requests_;

    std::mutex exchange_mutex_;  // whoever holds it owns the request connection
    std::atomic<bool> ready_{false};
    std::atomic<bool> broken_{false};
    std::atomic<bool> console_{false};
    std::atomic<bool> disc_stale_{false};  // album 0 is to be read again

    std::atomic<bool> stop_{false};
    std::mutex sleep_mutex_;
    std::condition_variable sleep_cv_;
    std::thread link_thread_;
    std::thread resync_thread_;
};
