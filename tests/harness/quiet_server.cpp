/*
 * Runs a scripted server on one background thread that polls a stop pipe, a wake pipe, the
 * listening socket and its clients. Received bytes gather per connection until take() can cut
 * whole requests from them. The connection tables belong to that thread while it runs; tests reach
 * it through the mutex-guarded request list, greeting count and broadcast queue. The destructor
 * stops and joins the thread before it closes any descriptor.
 */
#include "harness/quiet_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/message.h"

namespace mevra_test {

namespace {

constexpr int storm_interval_ms = 5;

void append_message(std::string& out, const Reply& m)
{
    char header[MESSAGE_HEADER_SIZE + 1];
    format_header(header, m.code, m.p1, m.p2, m.p3, static_cast<uint32_t>(m.text.size()));
    out.append(header, MESSAGE_HEADER_SIZE);
    out += m.text;
}

Reply numbered_broadcast(int serial) { return Reply{PLIST_UPDATE, 0, serial, 0, "0001 01\n"}; }

// What the socket takes now: a client that stops reading, or has gone,
// gets less or nothing.
void send_now(int fd, const std::string& bytes)
{
    (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

QuietServer::QuietServer(Behaviour behaviour) : behaviour_(std::move(behaviour))
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 64) != 0) {
        perror("quiet server: listen");
        return;
    }
    // The wake pipe is non-blocking so that the loop emptying it in send_broadcasts() ends when no
    // byte is left instead of hanging the server's thread.
    if (pipe2(stop_, O_CLOEXEC) != 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread_ = std::thread([this] { serve(); });
}

QuietServer::~QuietServer()
{
    if (stop_[1] >= 0) {
        char c = 0;
        if (write(stop_[1], &c, 1) != 1) perror("quiet server: stop");
    }
    if (thread_.joinable()) thread_.join();
    for (auto& [fd, c] : connections_) close(fd);
    for (int fd : {listen_fd_, stop_[0], stop_[1], wake_[0], wake_[1]})
        if (fd >= 0) close(fd);
}

std::vector<uint64_t> QuietServer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool QuietServer::wait_for_request(uint64_t code, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The whole history is searched, so a request that came before this call counts too and the
    // wait returns at once.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return std::find(requests_.begin(), requests_.end(), code) != requests_.end();
    });
}

bool QuietServer::wait_for_greetings(int count, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return greetings_ >= count; });
}

// Sent by the server's thread, so that no message is cut by another.
void QuietServer::broadcast(const Reply& msg)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        broadcasts_.push_back(msg);
    }
    char c = 0;
    if (write(wake_[1], &c, 1) != 1) perror("quiet server: wake");
}

void QuietServer::send_broadcasts()
{
    // The pipe is emptied before the queue is taken. A message queued in between is sent now, and
    // its byte merely causes an empty round later; the other way round its byte could be swallowed
    // and the message left waiting.
    char drain[64];
    while (read(wake_[0], drain, sizeof drain) > 0) {
    }
    std::vector<Reply> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending.swap(broadcasts_);
    }
    std::string out;
    for (const Reply& m : pending) append_message(out, m);
    for (int fd : greeted_) send_now(fd, out);
}

void QuietServer::serve()
{
    for (;;) {
        std::vector<pollfd> p = {{stop_[0], POLLIN, 0}, {wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (auto& [fd, c] : connections_) p.push_back({fd, POLLIN, 0});
        // Only a server that does not greet has a timeout, so ready is 0 only after 5 ms without
        // any event.
        int ready = poll(p.data(), p.size(), behaviour_.greets ? -1 : storm_interval_ms);
        if (ready < 0) continue;
        if (p[0].revents) return;
        if (ready == 0) broadcast_to_ungreeted();
        if (p[1].revents) send_broadcasts();
        if (p[2].revents) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) connections_[fd] = Accepted{++accepted_, ""};
        }
        for (size_t i = 3; i < p.size(); ++i) {
            if (!p[i].revents) continue;
            int fd = p[i].fd;
            char chunk[65536];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                close(fd);
                connections_.erase(fd);
                // The kernel reuses descriptor numbers, so a stale entry would make a later
                // connection count as greeted.
                greeted_.erase(fd);
                continue;
            }
            Accepted& c = connections_[fd];
            c.in.append(chunk, static_cast<size_t>(n));
            take(fd, c);
        }
    }
}

// Answers every whole request in in and takes it out.
void QuietServer::take(int fd, Accepted& c)
{
    std::string& in = c.in;
    auto header = std::make_unique<Message>();
    // One read may bring several requests or part of one; an incomplete tail stays in the buffer
    // for the next read.
    while (in.size() >= MESSAGE_HEADER_SIZE) {
        if (!parse_header(in.substr(0, MESSAGE_HEADER_SIZE).c_str(), *header)) {
            fprintf(stderr, "quiet server: unparsable header \"%.23s\"\n", in.c_str());
            in.clear();
            return;
        }
        // The greeting carries no text, whatever its header says.
        size_t length = header->code == CLIENT_OPEN ? 0 : header->length;
        if (in.size() < MESSAGE_HEADER_SIZE + length) return;
        Reply request{header->code, header->p1, header->p2, header->p3, in.substr(MESSAGE_HEADER_SIZE, length)};
        in.erase(0, MESSAGE_HEADER_SIZE + length);
        std::string out;
        if (request.code == CLIENT_OPEN) {
            // The greeting is dropped unanswered and the connection stays out of greeted_, so
            // broadcast_to_ungreeted() keeps reaching it.
            if (!behaviour_.greets) continue;
            int serial = 0;
            // With 2 before and 1 after, the client sees p2 of 1 and 2, then the answer with p1 =
            // 7 * 256 = 1792, then p2 of 3.
            for (int i = 0; i < behaviour_.broadcasts_before_greeting; ++i) append_message(out, numbered_broadcast(++serial));
            append_message(out, Reply{CLIENT_OPEN, connection_number * 256, 0, 0, ""});
            for (int i = 0; i < behaviour_.broadcasts_after_greeting; ++i) append_message(out, numbered_broadcast(++serial));
            greeted_.insert(fd);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++greetings_;
            }
            // A woken test may broadcast before this answer is sent; the order still holds,
            // because this same thread sends the queue only after take() returns.
            changed_.notify_all();
        } else {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request.code);
            }
            changed_.notify_all();
            // The mutex is free here, so a responder may itself call requests() or broadcast().
            if (behaviour_.responder)
                for (const Reply& r : behaviour_.responder(request, c.number)) append_message(out, r);
        }
        if (!out.empty()) send_now(fd, out);
    }
}

void QuietServer::broadcast_to_ungreeted()
{
    std::string out;
    // Serial 0 sets these apart from the broadcasts around a greeting, which count from 1.
    append_message(out, numbered_broadcast(0));
    for (auto& [fd, c] : connections_)
        if (!greeted_.count(fd)) send_now(fd, out);
}

}  // namespace mevra_test
