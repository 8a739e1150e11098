// A small CDDB server for tests, on 127.0.0.1 at a leased port: it greets,
// answers hello and proto, answers every "cddb query" with the file "query"
// of its directory (202, no match, when there is none) and "cddb read CAT
// ID" with the file "CAT-ID" (401 when there is none).  Files are plain
// text; each line goes out with the protocol's CR LF.  It offers protocol
// levels up to a given one and records the level last agreed.  It can also be busy,
// close a connection early, stay silent, or never accept a connection.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/server_root.h"

namespace mevra_test {

// text with every line feed preceded by a carriage return, as CDDB servers send it.
std::string crlf(const std::string& text);

class FreedbServer {
public:
    enum class Stage { none, greeting, hello, proto, query, read };
    struct Behaviour {
        int busy_greetings = 0;        // the first connections are greeted "433 busy" and closed
        Stage silent_at = Stage::none;  // from this answer on nothing is sent
        Stage close_at = Stage::none;   // the connection is closed instead of this answer
        bool unreachable = false;       // connections never complete (a full accept queue)
        int level = 5;                  // the highest protocol level it offers (6: UTF-8)
    };

    explicit FreedbServer(const std::string& dir) : FreedbServer(dir, Behaviour{}) {}
    FreedbServer(const std::string& dir, Behaviour behaviour);
    ~FreedbServer();
    FreedbServer(const FreedbServer&) = delete;
    FreedbServer& operator=(const FreedbServer&) = delete;

    int port() const { return lease_.port(); }
    // Every line received so far (line ends removed), in order.
    std::vector<std::string> lines() const;
    int connections() const;
    int level() const;  // the level a proto command last set; 1 before any

private:
    void serve();
    void converse(int fd);
    bool answer(int fd, Stage stage, const std::string& text);
    std::string file_answer(const std::string& name, const std::string& missing) const;

    PortLease lease_;
    std::string dir_;
    Behaviour behaviour_;
    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    std::vector<int> fillers_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    int connections_ = 0;
    int level_ = 1;
};

}  // namespace mevra_test
