// mevra-mpd's one loop: the listening socket, up to max_clients MPD
// clients, and the two connections to the Mevra server, all in one poll.
// Each client is bounded in what it may send (a line, a command list) and
// in what may wait for it; one that stops reading is dropped, never waited
// for.  Commands that change something wait for the server's answer,
// which on the same machine takes a moment; every query is answered from
// the library.
#pragma once

#include <csignal>
#include <list>
#include <string>

#include "mpd/library.h"
#include "mpd/server_link.h"
#include "mpd/session.h"

struct GatewayOptions {
    std::string listen_host = "127.0.0.1";
    int listen_port = 6600;
    std::string server_host = "127.0.0.1";
    int server_port = 7700;
    int max_clients = 64;
    SessionLimits limits;
};

// "HOST:PORT" into its parts; false when it is not one.
bool parse_address(const std::string& text, std::string& host, int& port);

constexpr const char* MPD_GREETING = "OK MPD 0.23.0\n";

class Gateway {
public:
    explicit Gateway(GatewayOptions options);
    ~Gateway();
    bool bind(std::string& error);
    // Serves until stop_requested becomes non-zero.
    void run(volatile sig_atomic_t& stop_requested);

private:
    void accept_clients();
    void reap_closed();
    int live_sessions() const;
    void read_client(Session& s);
    void take_lines(Session& s);
    void take_line(Session& s, const std::string& line);
    void run_list(Session& s);
    void start_idle(Session& s, const std::string& line);
    void announce(unsigned changed);
    void report_idle(Session& s);
    void flush(Session& s);
    void drop(Session& s, const char* why);
    void keep_link();

    GatewayOptions options_;
    OwnedFd listen_fd_;
    Library library_;
    ServerLink link_;
    std::list<Session> sessions_;
    uint64_t next_number_ = 1;
    int64_t next_connect_ms_ = 0;
    int64_t next_refresh_ms_ = 0;
    int reconnect_ms_ = 1000;
    uint64_t refreshes_ = 0;
};
