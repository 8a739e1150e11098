// The gateway's HTTP server, with every request bounded in size and in time
// whatever its framing.  The library bounds a body only by its
// Content-Length: a chunked body, or a body without a length, it reads
// whole, and it gives a client that sends a byte now and then a worker for
// as long as it likes.  Here each connection is served by a stream of our
// own that cuts a request off once it has taken longer than its time as a
// whole, and, once the headers are in, checks how the body is framed before
// a byte of it is read: a length past the limit or a transfer coding other
// than chunked is refused at once, and a chunked body is cut off when it
// runs past the limit.  A refused request's answer is the last on its
// connection.
//
// Before the body is read, a guard may refuse the request; and an address
// may hold only so many connections at once (one more is answered 503 and
// closed at once), so that one client cannot take every worker.
//
// The server sets its own pre-routing, Expect: 100-continue, error and
// post-routing handlers; callers must not replace them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "web/http.h"

// Whether the client of the connection this thread serves has closed its
// end; for a long answer (an event stream) that would otherwise learn of it
// only at its next write.
bool client_gone();

class BoundedServer : public httplib::Server {
public:
    // Each request must arrive whole, from its first byte to the end of its
    // body, within request_time; its body may hold max_body bytes.  Between
    // two reads a request may wait the read timeout at most, and between two
    // requests the keep-alive timeout, as the library's own setters say.
    BoundedServer(uint64_t max_body, std::chrono::milliseconds request_time);

    struct Refusal {
        int status;
        std::string reason;
    };
    using Guard = std::function<std::optional<Refusal>(const httplib::Request&)>;
    // Set before the server runs.
    void set_guard(Guard guard) { guard_ = std::move(guard); }
    void set_max_per_address(size_t n) { max_per_address_ = n; }
    // After binding: the library listens with a backlog of 5, past which
    // the kernel drops new connections for a second or more; a burst of
    // connections from one client would hold up every other's.
    void widen_backlog();

    // The request line and the headers together may hold this much.
    static constexpr size_t max_head_bytes = 64 * 1024;

private:
    bool process_and_close_socket(socket_t sock) override;
    bool take_place(const std::string& address);
    void leave_place(const std::string& address);

    uint64_t max_body_;
    std::chrono::milliseconds request_time_;
    Guard guard_;
    size_t max_per_address_ = 64;
    std::mutex places_mutex_;
    std::map<std::string, size_t> places_;  // connections held per address
};
