/*
 * Holds CDDB conversations over loopback TCP on one background thread, taking connections one
 * after another. The constructor binds and starts the thread; serve accepts and hands each
 * connection to converse, which cuts the input into lines, records them and replies through
 * answer, where a configured silence or early close takes effect. Lines, connection count and
 * level are shared with the test's thread under mutex_. The byte the destructor writes to the
 * stop_ pipe is not read back, so it wakes whichever poll the thread is in and the join can
 * finish.
 */
#include "harness/freedb_server.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace mevra_test {

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}


}  // namespace

FreedbServer::FreedbServer(const std::string& dir, Behaviour behaviour)
    : dir_(dir), behaviour_(behaviour)
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets the port be bound again while connections of an earlier server on it are still in
    // TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = loopback(port());
    // After a failed bind the object exists without a thread and with stop_ still at -1; the
    // destructor tests for both.
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        perror("freedb server: bind");
        return;
    }
    if (behaviour_.unreachable) {
        // With no room left in the accept queue the kernel drops every new
        // SYN, so a connection stays in progress as to a host that is down.
        listen(listen_fd_, 0);
        // Linux still queues one finished connection at a backlog of 0, so the fillers take that
        // place. They are non-blocking because a connect that cannot finish would hold up the
        // constructor, and they stay open until the destructor to keep the queue full.
        for (int i = 0; i < 2; ++i) {
            int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(f);
        }
        // The connects above return at once; this gives their handshakes time to settle before a
        // test connects.
        usleep(100000);
        return;
    }
    listen(listen_fd_, 8);
    // The pipe has to exist before the thread, which polls its read end from the first round.
    if (pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { serve(); });
}

FreedbServer::~FreedbServer()
{
    if (stop_[1] >= 0) {
        char c = 0;
        if (write(stop_[1], &c, 1) != 1) perror("freedb server: stop");
    }
    // Join before closing: until then the thread may still be polling these descriptors.
    if (thread_.joinable()) thread_.join();
    for (int f : fillers_) close(f);
    for (int fd : {listen_fd_, stop_[0], stop_[1]})
        if (fd >= 0) close(fd);
}

std::vector<std::string> FreedbServer::lines() const
{
    // The copy is made under the lock, so the caller can walk it while the thread goes on adding
    // lines.
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

int FreedbServer::connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

int FreedbServer::level() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return level_;
}

void FreedbServer::serve()
{
    // The lookup's alarm belongs to the thread it bounds.
    sigset_t alarm_only;
    // A signal sent to the whole process may be delivered to any thread that does not block it, so
    // SIGALRM is blocked here.
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        // Looked at before the listener, so a client still queued at shutdown is not taken on.
        if (p[1].revents) return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int n;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Refused connections count too. With busy_greetings at 2, connections 1 and 2 get the
            // 433 line and the third is the first to reach converse.
            n = ++connections_;
        }
        if (n <= behaviour_.busy_greetings) {
            std::string busy = "433 No connections allowed: 1 users allowed, 1 currently active\r\n";
            // MSG_NOSIGNAL turns a write to a client that has gone into an error instead of a
            // SIGPIPE, which would end the test process.
            send(fd, busy.data(), busy.size(), MSG_NOSIGNAL);
            close(fd);
            continue;
        }
        converse(fd);
        close(fd);
    }
}

// False when the conversation ends here (closed early, or silent until the
// server stops).
bool FreedbServer::answer(int fd, Stage stage, const std::string& text)
{
    if (behaviour_.close_at == stage) return false;
    if (behaviour_.silent_at == stage) {
        // Only the stop pipe is watched, so the client's closing does not end the silence, and the
        // single thread accepts nobody else meanwhile.
        pollfd p{stop_[0], POLLIN, 0};
        poll(&p, 1, -1);
        return false;
    }
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    return true;
}

std::string FreedbServer::file_answer(const std::string& name, const std::string& missing) const
{
    // Opened afresh for each request, so a test can change the file between two queries. The
    // missing text is returned as it is and must bring its own CR LF.
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    if (!in) return missing;
    std::stringstream ss;
    ss << in.rdbuf();
    return crlf(ss.str());
}

void FreedbServer::converse(int fd)
{
    if (!answer(fd, Stage::greeting, "201 mevra-test CDDBP server v1.5 ready\r\n")) return;
    std::string pending;
    char buf[1024];
    for (;;) {
        size_t nl;
        // One recv may bring part of a line or several lines. From "proto 5\r\nqu" the line "proto
        // 5" is taken and "qu" stays in pending until the rest arrives.
        while ((nl = pending.find('\n')) == std::string::npos) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 || p[1].revents) return;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            pending.append(buf, static_cast<size_t>(n));
        }
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        {
            // Recorded before the answer goes out, so a client that has its answer finds its line
            // in lines().
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        }
        bool go_on;
        if (line.rfind("cddb hello ", 0) == 0) {
            go_on = answer(fd, Stage::hello, "200 Hello and welcome mevra@test running mevra 1.0.\r\n");
        } else if (line.rfind("proto ", 0) == 0) {
            // atoi gives 0 for text that is no number, which the range check refuses. With level
            // 5, "proto 6" gets the 501 and level_ keeps its value.
            int asked = atoi(line.c_str() + 6);
            bool offered = asked >= 1 && asked <= behaviour_.level;
            if (offered) {
                // The lock ends with this block because answer may wait until the server stops,
                // and the getters would wait with it.
                std::lock_guard<std::mutex> lock(mutex_);
                level_ = asked;
            }
            go_on = answer(fd, Stage::proto,
                           offered ? "201 OK, CDDB protocol level now: " + std::to_string(asked) + "\r\n"
                                   : std::string("501 Illegal protocol level.\r\n"));
        } else if (line.rfind("cddb query ", 0) == 0) {
            go_on = answer(fd, Stage::query, file_answer("query", "202 No match found\r\n"));
        } else if (line.rfind("cddb read ", 0) == 0) {
            // The 10 skips "cddb read ", so "cddb read rock 1a2b" looks for the file "rock-1a2b".
            std::istringstream words(line.substr(10));
            std::string category, id;
            words >> category >> id;
            go_on = answer(fd, Stage::read,
                           file_answer(category + "-" + id,
                                       "401 " + category + " " + id + " No such CD entry in database.\r\n"));
        } else if (line == "quit") {
            std::string bye = "230 mevra-test Closing connection.  Goodbye.\r\n";
            send(fd, bye.data(), bye.size(), MSG_NOSIGNAL);
            return;
        } else {
            std::string what = "500 Unrecognized command.\r\n";
            // Sent directly rather than through answer, since no Stage belongs to an unknown
            // command.
            send(fd, what.data(), what.size(), MSG_NOSIGNAL);
            go_on = true;
        }
        if (!go_on) return;
    }
}

std::string crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // "a\nb" becomes "a\r\nb". A carriage return already present is not recognised, so the
        // input should have bare line feeds.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace mevra_test
