/*
 * Blocking test client that cuts a TCP byte stream into messages. Outgoing bytes pass through
 * send_raw; incoming bytes are appended to buf_ by fill, the one caller of recv, and read takes
 * whole messages off the front. A wait that may need several polls turns its timeout into one
 * deadline, so all of them share a single time budget.
 */
#include "harness/client.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/message.h"

namespace mevra_test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as endless. Fractions are cut, so 0.9 ms left
// becomes a poll that does not wait.
int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

Client::~Client() { close(); }

Client::Client(Client&& other) noexcept : fd_(other.fd_), buf_(std::move(other.buf_)), eof_(other.eof_)
{
    // The descriptor now has one owner; otherwise the source's destructor would close it under
    // this object.
    other.fd_ = -1;
}

bool Client::connect(int port, const std::string& host)
{
    close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close();
        return false;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Bytes and end-of-stream state left from an earlier connection must not leak into this one.
    buf_.clear();
    eof_ = false;
    return true;
}

void Client::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Client::send_raw(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that
        // would kill the test process. The loop continues after partial writes.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Client::send(uint64_t code, int64_t p1, int64_t p2, int64_t p3, const std::string& text)
{
    char header[MESSAGE_HEADER_SIZE + 1];
    format_header(header, code, p1, p2, p3, static_cast<uint32_t>(text.size()));
    return send_raw(std::string(header, MESSAGE_HEADER_SIZE) + text);
}

int64_t Client::greet(int timeout_ms)
{
    if (!send(CLIENT_OPEN, 0, 0, 0)) return -1;
    auto reply = wait_for(CLIENT_OPEN, timeout_ms);
    return reply ? reply->p1 : -1;
}

bool Client::fill(int timeout_ms)
{
    if (eof_ || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout leaves eof_ unset, which is how wait_closed and silent_for tell it from a closed
    // connection.
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<Reply> Client::read(int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // One recv may have brought several messages, so this can succeed without touching the socket.
    // After a timeout the partial bytes stay in buf_ and the next call resumes from them.
    while (buf_.size() < MESSAGE_HEADER_SIZE)
        if (!fill(ms_left(deadline))) return std::nullopt;
    thread_local Message parsed;  // one per thread: benchmarks read from many
    if (!parse_header(buf_.c_str(), parsed)) {
        fprintf(stderr, "harness: unparsable header \"%.23s\"\n", buf_.c_str());
        return std::nullopt;
    }
    // The greeting reply carries no text whatever its header says.
    size_t text_len = parsed.code == CLIENT_OPEN ? 0 : parsed.length;
    while (buf_.size() < MESSAGE_HEADER_SIZE + text_len)
        if (!fill(ms_left(deadline))) return std::nullopt;
    Reply r{parsed.code, parsed.p1, parsed.p2, parsed.p3,
            buf_.substr(MESSAGE_HEADER_SIZE, text_len)};
    buf_.erase(0, MESSAGE_HEADER_SIZE + text_len);
    return r;
}

std::optional<Reply> Client::wait_for(uint64_t code, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto r = read(ms_left(deadline));
        // Once the deadline has passed, messages already buffered are still examined; only the
        // lack of a complete one ends the loop.
        if (!r) return std::nullopt;
        if (r->code == code) return r;
    }
}

bool Client::wait_closed(int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!eof_) {
        buf_.clear();
        if (!fill(ms_left(deadline)) && !eof_) return false;
    }
    return true;
}

bool Client::silent_for(int timeout_ms)
{
    // Bytes received earlier but not yet read also count as something having arrived.
    if (!buf_.empty()) return false;
    return !fill(timeout_ms) && !eof_;
}

}  // namespace mevra_test
