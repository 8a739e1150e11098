#include "client/connection.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/clock.h"

namespace {

// A header's declared length, or -1 when the bytes are not a header.
long declared_length(const char* header)
{
    Message probe;
    if (!parse_header(header, probe) || probe.length > MESSAGE_TEXT_MAX) return -1;
    return probe.length;
}

}  // namespace

Connection::~Connection() { close(); }

// Can be called repeatedly, since fd_ is -1 afterwards. The buffer goes too, or the next
// connection would begin by parsing the old one's leftovers. error_ is kept, because open() sets
// it before closing.
void Connection::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
    taken_ = 0;
}

bool Connection::open(const std::string& host, int port, int timeout_ms)
{
    close();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error_ = "cannot resolve " + host + ": " + gai_strerror(rc);
        return false;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = fd < 0 ? -1 : ::connect(fd, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (rc != 0) {
        error_ = "cannot connect to " + host + ":" + service + ": " + strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    if (!send(CLIENT_OPEN, 0, 0, 0)) {
        error_ = "the server at " + host + ":" + service + " closed the connection";
        close();
        return false;
    }
    // The server broadcasts to every connection it has accepted, answered
    // or not, so broadcasts may come ahead of the greeting's answer.  They
    // are passed over: they tell of changes made before this client could
    // ask anything, and whatever it asks next already shows them.
    long deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    auto reply = std::make_unique<Message>();
    for (;;) {
        int left = deadline < 0 ? -1 : static_cast<int>(std::max(deadline - monotonic_ms(), 0L));
        Read r = read(*reply, left);
        if (r == Read::message && reply->code == CLIENT_OPEN) break;
        if (r == Read::message) continue;
        error_ = "the server at " + host + ":" + service +
                 (r == Read::timeout ? " did not answer the greeting"
                                     : " closed the connection before it answered the greeting");
        close();
        return false;
    }
    number_ = reply->p1 / 256;
    return true;
}

// The encode buffers are the calling thread's own: a program may use
// connections from several threads (the web gateway does).
bool Connection::send(Message& msg)
{
    thread_local char out[MESSAGE_HEADER_SIZE + MESSAGE_TEXT_MAX + 1];
    size_t n = encode_message(msg, out);
    return send_encoded(out, n);
}

// The kernel may accept only part of the bytes, so the loop goes on from done until all n are
// handed over. MSG_NOSIGNAL makes a vanished peer an error return here instead of a SIGPIPE, which
// would end the program by default. After false, part of a message may already have gone out.
bool Connection::send_encoded(const char* data, size_t n)
{
    if (fd_ < 0) return false;
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::send(fd_, data + done, n - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

bool Connection::send(uint64_t code, int64_t p1, int64_t p2, int64_t p3, const char* text)
{
    thread_local Message msg;
    clear_message(msg, static_cast<int>(code));
    msg.p1 = p1;
    msg.p2 = p2;
    msg.p3 = p3;
    set_text(msg, text);
    return send(msg);
}

bool Connection::message_buffered() const
{
    size_t have = buf_.size() - taken_;
    if (have < MESSAGE_HEADER_SIZE) return false;
    char header[MESSAGE_HEADER_SIZE + 1];
    memcpy(header, buf_.data() + taken_, MESSAGE_HEADER_SIZE);
    header[MESSAGE_HEADER_SIZE] = '\0';
    long len = declared_length(header);
    // A header that does not parse counts as buffered, so that read() stops waiting and reports
    // the connection closed.
    return len < 0 || have >= MESSAGE_HEADER_SIZE + static_cast<size_t>(len);
}

bool Connection::fill(int timeout_ms, bool& timed_out)
{
    timed_out = false;
    // A fully consumed buffer is emptied at no cost. Otherwise the consumed front is erased only
    // once it exceeds 1048576 bytes, as erasing moves all the remaining bytes and would be dear
    // after every message.
    if (taken_ > 0 && taken_ == buf_.size()) {
        buf_.clear();
        taken_ = 0;
    } else if (taken_ > (1u << 20)) {
        buf_.erase(0, taken_);
        taken_ = 0;
    }
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do ready = poll(&p, 1, timeout_ms);
    while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        timed_out = true;
        return false;
    }
    if (ready < 0) return false;
    char chunk[65536];
    ssize_t n;
    do n = ::read(fd_, chunk, sizeof chunk);
    while (n < 0 && errno == EINTR);
    // Zero is the end of the stream. timed_out stays false, by which read() tells a closed
    // connection from a timeout.
    if (n <= 0) return false;
    // Acknowledged at once: the server leaves Nagle's algorithm on, so its
    // next answer waits for this acknowledgement, which the kernel would
    // otherwise delay.  Linux clears the option again as it sees fit.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
}

Connection::Read Connection::read(Message& msg, int timeout_ms)
{
    if (fd_ < 0) return Read::closed;
    // The deadline is fixed once, so a message arriving in pieces shares one timeout: with 5000 ms
    // and a first piece after 2000, 3000 remain. A timeout of 0 hands out only what is already
    // buffered.
    long deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    while (!message_buffered()) {
        int left = -1;
        if (deadline >= 0) {
            long l = deadline - monotonic_ms();
            if (l <= 0) return Read::timeout;
            left = static_cast<int>(l);
        }
        bool timed_out;
        if (!fill(left, timed_out)) return timed_out ? Read::timeout : Read::closed;
    }
    char header[MESSAGE_HEADER_SIZE + 1];
    memcpy(header, buf_.data() + taken_, MESSAGE_HEADER_SIZE);
    header[MESSAGE_HEADER_SIZE] = '\0';
    // The length check bounds the copy below. taken_ does not move past a bad header, so later
    // reads report closed as well.
    if (!parse_header(header, msg) || msg.length > MESSAGE_TEXT_MAX) return Read::closed;
    msg.origin = fd_;
    memcpy(msg.text, buf_.data() + taken_ + MESSAGE_HEADER_SIZE, msg.length);
    msg.text[msg.length] = '\0';
    taken_ += MESSAGE_HEADER_SIZE + msg.length;
    return Read::message;
}
