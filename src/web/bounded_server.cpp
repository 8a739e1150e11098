#include "web/bounded_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "web/mirror.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using HttpRequest = httplib::Request;
using HttpResponse = httplib::Response;
using Reply = httplib::Server::HandlerResponse;

// A wait is cut into slices this long, so that a stopping server is not
// kept waiting for a quiet client.
constexpr Ms wait_slice{100};

// After a refused request's answer the client may still be sending its
// body; that much of it is read and thrown away, for this long at most, so
// that the answer reaches the client before the connection is reset.
constexpr Ms linger_time{1000};
constexpr size_t linger_bytes = 1 << 20;

// Chunk sizes and line ends come on top of a chunked body, so its bytes on
// the wire may run to twice the body limit before it is cut off; the API
// refuses a decoded body past the limit itself.
constexpr uint64_t chunked_wire_factor = 2;

using Refusal = BoundedServer::Refusal;

Ms to_ms(time_t sec, time_t usec)
{
    return Ms(sec * 1000 + usec / 1000);
}

// One connection: its socket, a read buffer, and the bounds of the request
// being read.  The library reads a request only through read(), so a bound
// kept here holds for the request line, the headers and the body alike.
class RequestStream final : public httplib::Stream {
public:
    RequestStream(int fd, const std::atomic<socket_t>& listening, Ms read_timeout, Ms write_timeout)
        : fd_(fd), listening_(listening), read_timeout_(read_timeout), write_timeout_(write_timeout)
    {
    }
    ~RequestStream() override { ::close(fd_); }
    RequestStream(const RequestStream&) = delete;
    RequestStream& operator=(const RequestStream&) = delete;

    // Waits for the first byte of the next request, at most keep_alive;
    // false when none came, the client closed or the server stops.  The
    // request must then be in within request_time.
    bool next_request(Ms keep_alive, Ms request_time)
    {
        limited_ = false;
        head_bytes_ = 0;
        if (at_ == end_ && !fill(Clock::now() + keep_alive)) return false;
        deadline_ = Clock::now() + request_time;
        return true;
    }

    // The headers are in: the body is bytes long, and reading past them
    // finds its end.
    void limit_body(uint64_t bytes)
    {
        limited_ = true;
        body_left_ = bytes;
        past_limit_.reset();
    }
    // The headers are in and the body's own framing tells where it ends:
    // reading past bytes refuses the request with past.
    void limit_body(uint64_t bytes, Refusal past)
    {
        limit_body(bytes);
        past_limit_ = std::move(past);
    }

    void refuse(int status, std::string reason) { refusal_ = Refusal{status, std::move(reason)}; }
    const std::optional<Refusal>& refusal() const { return refusal_; }
    // No further request is read on this connection.
    bool ending() const { return refusal_ || failed_; }

    // Sends the end of our side and takes what the client still sends, a
    // little of it, until the client closes.
    void linger()
    {
        shutdown(fd_, SHUT_WR);
        auto until = Clock::now() + linger_time;
        char buf[4096];
        for (size_t taken = 0; taken < linger_bytes && wait_for(POLLIN, until);) {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            taken += static_cast<size_t>(n);
        }
    }

    bool is_readable() const override { return at_ < end_ || wait_for(POLLIN, Clock::now() + read_timeout_); }
    bool is_writable() const override { return wait_for(POLLOUT, Clock::now() + write_timeout_); }

    ssize_t read(char* ptr, size_t size) override
    {
        if (ending()) return -1;
        if (limited_) {
            if (body_left_ == 0) {
                if (!past_limit_) return 0;
                refusal_ = past_limit_;
                return -1;
            }
            size = static_cast<size_t>(std::min<uint64_t>(size, body_left_));
        } else if (head_bytes_ >= BoundedServer::max_head_bytes) {
            // The library would take header after header as long as they come.
            refusal_ = Refusal{431, "the request line and headers run past " +
                                        std::to_string(BoundedServer::max_head_bytes) + " bytes"};
            return -1;
        } else {
            size = std::min(size, BoundedServer::max_head_bytes - head_bytes_);
        }
        if (at_ == end_ && !fill(std::min(deadline_, Clock::now() + read_timeout_))) {
            failed_ = true;
            return -1;
        }
        size_t n = std::min(size, end_ - at_);
        memcpy(ptr, buf_ + at_, n);
        at_ += n;
        if (limited_)
            body_left_ -= n;
        else
            head_bytes_ += n;
        return static_cast<ssize_t>(n);
    }

    // Whole or not at all: the library writes a response's headers with one
    // call and does not look at what it wrote.
    ssize_t write(const char* ptr, size_t size) override
    {
        size_t done = 0;
        while (done < size) {
            if (!wait_for(POLLOUT, Clock::now() + write_timeout_)) return -1;
            ssize_t n = send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return -1;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(getsockname, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    // Waits until the socket is ready for events or until; false at until.
    // A stopping server waits for no client's request, but still sends
    // what it answers.
    bool wait_for(short events, Clock::time_point until) const
    {
        for (;;) {
            if (events == POLLIN && listening_ == INVALID_SOCKET) return false;
            auto left = std::chrono::duration_cast<Ms>(until - Clock::now());
            int ms = static_cast<int>(std::clamp(left, Ms(0), wait_slice).count());
            pollfd p{fd_, events, 0};
            int r = poll(&p, 1, ms);
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
            if (r == 0 && Clock::now() >= until) return false;
        }
    }

    bool fill(Clock::time_point until)
    {
        at_ = end_ = 0;
        for (;;) {
            if (!wait_for(POLLIN, until)) return false;
            ssize_t n = recv(fd_, buf_, sizeof buf_, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            end_ = static_cast<size_t>(n);
            return true;
        }
    }

    using NameOf = int (*)(int, sockaddr*, socklen_t*);
    void address(NameOf name_of, std::string& ip, int& port) const
    {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        ip.clear();
        port = -1;
        if (name_of(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
        char text[INET6_ADDRSTRLEN] = "";
        if (addr.ss_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            port = ntohs(a->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            port = ntohs(a->sin6_port);
        }
        ip = text;
    }

    int fd_;
    const std::atomic<socket_t>& listening_;
    Ms read_timeout_, write_timeout_;
    char buf_[4096];
    size_t at_ = 0, end_ = 0;                // what of buf_ is not read yet
    Clock::time_point deadline_{};           // of the request being read
    bool limited_ = false;                   // the headers are in
    size_t head_bytes_ = 0;                  // of the request line and headers
    uint64_t body_left_ = 0;
    std::optional<Refusal> past_limit_;
    std::optional<Refusal> refusal_;
    bool failed_ = false;                    // a read timed out or the client went
};

// The stream of the connection this worker serves: the library's handlers
// are not given it, and each connection is served by one thread alone.
thread_local RequestStream* serving = nullptr;

}  // namespace

bool client_gone()
{
    if (!serving) return false;
    pollfd p{serving->socket(), POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

namespace {

void answer(HttpResponse& res, const Refusal& r)
{
    // The refusal may be answered twice over, before routing and again by
    // the error handler.
    res.status = r.status;
    res.headers.erase("Cache-Control");
    res.set_header("Cache-Control", "no-store");
    res.set_content(dump_json({{"error", r.reason}}), "application/json");
}

// Looks at how the request's body is framed, before any of it is read.
void check_framing(const HttpRequest& req, RequestStream& stream, uint64_t max_body)
{
    if (req.has_header("Transfer-Encoding")) {
        if (strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") != 0)
            return stream.refuse(501, "a body may only come chunked or with a Content-Length");
        return stream.limit_body(max_body * chunked_wire_factor,
                                 {413, "the chunked body runs past " + std::to_string(max_body) + " bytes"});
    }
    // Without either, a request has no body (the library would read one
    // until the client closes).
    if (!req.has_header("Content-Length")) return stream.limit_body(0);
    std::string text = req.get_header_value("Content-Length");
    uint64_t length = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error == std::errc::result_out_of_range)
        length = UINT64_MAX;
    else if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return stream.refuse(400, "the Content-Length is not a number");
    if (length > max_body)
        return stream.refuse(413, "the body is longer than " + std::to_string(max_body) + " bytes");
    stream.limit_body(length);
}

}  // namespace

BoundedServer::BoundedServer(uint64_t max_body, std::chrono::milliseconds request_time)
    : max_body_(max_body), request_time_(request_time)
{
    set_payload_max_length(max_body);
    // Who may ask first, then how the body comes; the first refusal stands.
    auto judge = [this](const HttpRequest& req, RequestStream& stream) {
        if (stream.refusal()) return;
        if (guard_) {
            if (auto r = guard_(req)) return stream.refuse(r->status, std::move(r->reason));
        }
        check_framing(req, stream, max_body_);
    };
    set_expect_100_continue_handler([judge](const HttpRequest& req, HttpResponse& res) {
        if (!serving) return 100;
        judge(req, *serving);
        if (!serving->refusal()) return 100;
        answer(res, *serving->refusal());
        return res.status;
    });
    set_pre_routing_handler([judge](const HttpRequest& req, HttpResponse& res) {
        if (!serving) return Reply::Unhandled;
        judge(req, *serving);
        if (!serving->refusal()) return Reply::Unhandled;
        answer(res, *serving->refusal());
        return Reply::Handled;
    });
    // A body cut off while it was read fails in the library as a bad
    // request; the answer says why.
    set_error_handler(HandlerWithResponse([](const HttpRequest&, HttpResponse& res) {
        if (!serving || !serving->refusal()) return Reply::Unhandled;
        answer(res, *serving->refusal());
        return Reply::Handled;
    }));
    set_post_routing_handler([](const HttpRequest&, HttpResponse& res) {
        if (!serving || !serving->ending()) return;
        res.headers.erase("Keep-Alive");
        res.headers.erase("Connection");
        res.set_header("Connection", "close");
    });
}

void BoundedServer::widen_backlog()
{
    // Listening again on a listening socket only sets its backlog.
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, 1024);
}

bool BoundedServer::take_place(const std::string& address)
{
    std::lock_guard lock(places_mutex_);
    size_t& held = places_[address];
    if (held >= max_per_address_) {
        if (held == 0) places_.erase(address);
        return false;
    }
    ++held;
    return true;
}

void BoundedServer::leave_place(const std::string& address)
{
    std::lock_guard lock(places_mutex_);
    auto it = places_.find(address);
    if (it != places_.end() && --it->second == 0) places_.erase(it);
}

bool BoundedServer::process_and_close_socket(socket_t sock)
{
    RequestStream stream(sock, svr_sock_, to_ms(read_timeout_sec_, read_timeout_usec_),
                         to_ms(write_timeout_sec_, write_timeout_usec_));
    std::string address;
    int port = 0;
    stream.get_remote_ip_and_port(address, port);
    if (!take_place(address)) {
        static const std::string busy = [] {
            std::string body = dump_json({{"error", "too many connections from this address"}});
            return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                   "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        }();
        stream.write(busy.data(), busy.size());
        return false;
    }
    struct Leave {
        BoundedServer* server;
        const std::string& address;
        ~Leave() { server->leave_place(address); }
    } leave{this, address};
    serving = &stream;
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
        if (!stream.next_request(Ms(keep_alive_timeout_sec_ * 1000), request_time_)) break;
        bool closed = false;
        ok = process_request(stream, left == 1, closed, nullptr);
        if (!ok || closed || stream.ending()) break;
    }
    if (stream.refusal()) stream.linger();
    serving = nullptr;
    return ok;
}
