/*
 * Gives the web tests both ends of the gateway: a client's side that sends requests and follows
 * the event stream over plain sockets, and a scripted server for the gateway to connect to.
 * WebGateway runs the real binary as a child process, polls it until it answers, and sends
 * requests to it through http_request. EventReader and FakeServer each run a thread that fills a
 * list under a mutex, while the test waits on a condition variable for the entry it needs. Their
 * destructors wake the thread and join it before closing its descriptors, and that order must be
 * kept.
 */
#include "web/web_fixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/message.h"

namespace mevra_test {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting without end.
int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Returns a connected descriptor, which the caller must close, or -1 with nothing left open.
int connect_local(int port, const std::string& from = "")
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!from.empty()) {
        // Another address of the loopback stands for another machine.
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        // The source address has to be bound before connecting. Its port is left at 0, so the
        // system picks a free one.
        if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// send may take just part of the bytes, so it is repeated from where it stopped. With MSG_NOSIGNAL
// a peer that has closed gives false here; without it SIGPIPE would end the whole test program.
bool write_all(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Takes one chunk of a chunked body off the front of raw into out; false
// when raw does not hold a whole chunk yet.  last is set by the final chunk.
bool take_chunk(std::string& raw, std::string& out, bool& last)
{
    size_t nl = raw.find("\r\n");
    if (nl == std::string::npos) return false;
    // The size is in hex, and strtoul stops at the first character that is no digit. For
    // "5\r\nhello\r\n" nl is 1 and size 5, so 1 + 2 + 5 + 2 = 10 bytes must be there; 5 go to out
    // and all 10 leave raw.
    size_t size = strtoul(raw.substr(0, nl).c_str(), nullptr, 16);
    if (raw.size() < nl + 2 + size + 2) return false;
    out.append(raw, nl + 2, size);
    raw.erase(0, nl + 2 + size + 2);
    last = size == 0;
    return true;
}

}  // namespace

// A failed connection leaves -1 in fd_; send then returns false and the destructor closes nothing.
RawConnection::RawConnection(int port, const std::string& from) : fd_(connect_local(port, from)) {}

RawConnection::~RawConnection()
{
    if (fd_ >= 0) close(fd_);
}

bool RawConnection::send(const std::string& bytes) { return fd_ >= 0 && write_all(fd_, bytes); }

std::string url_escape(const std::string& s)
{
    std::string out;
    char hex[4];
    // Unsigned, because isalnum is not defined for the negative values that bytes above 127 can
    // have as plain char. A space becomes %20, and the three characters with their terminator just
    // fill hex.
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

json HttpResult::data() const
{
    // Parsing without exceptions: a body that is not JSON gives null, so a test fails on its
    // expectation and not on a throw.
    json j = json::parse(body, nullptr, false);
    return j.is_discarded() ? json() : j;
}

// Sends one request on a connection of its own and reads until the other side closes. If
// connecting, sending or finding a complete header fails, the result comes back as it was
// constructed. Lines passed in headers must each end with "\r\n", since they are pasted in as they
// are.
HttpResult http_request(int port, const std::string& method, const std::string& raw_path,
                        const std::string& body, const std::string& content_type, int timeout_ms,
                        const std::string& headers)
{
    HttpResult result;
    int fd = connect_local(port);
    if (fd < 0) return result;
    std::string req = method + " " + raw_path + " HTTP/1.1\r\n";
    // A caller that brings its own Host line replaces the default one.
    if (headers.find("Host:") == std::string::npos) req += "Host: 127.0.0.1\r\n";
    req += headers + "Connection: close\r\n";
    if (!content_type.empty()) req += "Content-Type: " + content_type + "\r\n";
    // A POST states its length even when the body is empty.
    if (method == "POST" || !body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (!write_all(fd, req)) {
        close(fd);
        return result;
    }
    // One deadline for the whole reply, so a server that sends a little at a time cannot stretch
    // the wait.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string raw;
    char chunk[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // On a timeout the loop ends too, and whatever has arrived is still parsed.
        if (poll(&p, 1, ms_left(deadline)) <= 0) break;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        raw.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    size_t end = raw.find("\r\n\r\n");
    if (raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return result;
    // The number after the first space: "HTTP/1.1 404 Not Found" gives 404.
    result.status = atoi(raw.c_str() + raw.find(' ') + 1);
    size_t at = raw.find("\r\n") + 2;
    // The last header line ends at end itself, so at becomes end + 2 and the loop stops.
    while (at < end) {
        size_t nl = raw.find("\r\n", at);
        std::string line = raw.substr(at, nl - at);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string key = line.substr(0, colon);
            // Header names are case-insensitive in HTTP; stored in lower case they can be looked
            // up in one spelling.
            for (char& c : key) c = static_cast<char>(tolower(c));
            result.headers[key] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        at = nl + 2;
    }
    std::string rest = raw.substr(end + 4);
    if (result.headers["transfer-encoding"] == "chunked") {
        bool last = false;
        // Stops at the final chunk or at one that did not arrive whole, which is left out of the
        // body.
        while (!last && take_chunk(rest, result.body, last)) {}
    } else {
        result.body = rest;
    }
    return result;
}

WebGateway::WebGateway(int server_port, std::vector<std::string> extra)
    : server_port_(server_port), extra_(std::move(extra))
{
    // When the gateway is started with a pin, every request made through this object carries it as
    // a header, including those start uses to see whether the gateway is up.
    auto pin = std::find(extra_.begin(), extra_.end(), "--pin");
    if (pin != extra_.end() && pin + 1 != extra_.end()) pin_header_ = "X-Mevra-Pin: " + *(pin + 1) + "\r\n";
}

HttpResult WebGateway::get(const std::string& path)
{
    return http_request(port(), "GET", path, "", "", 15000, pin_header_);
}

HttpResult WebGateway::post(const std::string& path, const json& body)
{
    return http_request(port(), "POST", path, body.dump(), "application/json", 15000, pin_header_);
}

WebGateway::~WebGateway() { stop(); }

// Starts the gateway and returns once it answers, and unless told otherwise once it is connected
// to its server as well. Both waits share one limit of 15 seconds. On false, failure_ says why.
bool WebGateway::start(bool wait_connected_too)
{
    std::vector<std::string> args = {MEVRA_WEB_BINARY, "--server", "127.0.0.1:" + std::to_string(server_port_),
                                     "--listen", "127.0.0.1:" + std::to_string(port())};
    // The default pages are given only if the caller did not name its own.
    if (std::find(extra_.begin(), extra_.end(), "--pages") == extra_.end())
        args.insert(args.end(), {"--pages", MEVRA_WEB_PAGES});
    args.insert(args.end(), extra_.begin(), extra_.end());
    pid_ = fork();
    if (pid_ == 0) {
        // Input and output go to /dev/null; stderr is left alone, so the gateway's messages there
        // still show among the test's output.
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        std::vector<char*> argv;
        // argv points into the strings of args, which stay alive until execv replaces the process.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(MEVRA_WEB_BINARY, argv.data());
        // Reached only if execv failed. _exit leaves without running the exit handlers copied from
        // the test program, and the parent sees status 127.
        _exit(127);
    }
    auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
        int status;
        // A gateway that dies early is noticed at once and not after the full wait. It has been
        // reaped here, so pid_ is cleared to keep stop from signalling a number that may belong to
        // another process.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            failure_ = "mevra-web ended at start with status " + std::to_string(WEXITSTATUS(status));
            return false;
        }
        HttpResult r = http_request(port(), "GET", "/api/state", "", "", 1000, pin_header_);
        if (r.status == 200) return !wait_connected_too || wait_connected(true, ms_left(deadline));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    failure_ = "mevra-web did not answer on port " + std::to_string(port());
    return false;
}

bool WebGateway::wait_connected(bool connected, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The state is asked for at least once, even with no time left.
    do {
        json s = state();
        // An answer that is no object, or lacks the field, counts as not there yet: the default is
        // the opposite of what is awaited.
        if (s.is_object() && s.value("connected", !connected) == connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    failure_ = std::string("mevra-web did not become ") + (connected ? "connected" : "disconnected");
    return false;
}

// Asks the process to end, gives it 100 * 20 ms = 2 seconds, then kills it. Either way it is
// reaped and pid_ becomes 0, so a second call, such as the destructor's, does nothing.
void WebGateway::stop()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = 0;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
}

EventReader::EventReader(int port) : port_(port)
{
    fd_ = connect_local(port_);
    if (fd_ >= 0) write_all(fd_, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
    // Started last, because run reads fd_ from its first line on.
    thread_ = std::thread([this] { run(); });
}

EventReader::~EventReader()
{
    // The shutdown makes a blocked recv return, so the thread can be joined. The descriptor is
    // closed after that, or its number could be reused while the thread still reads from it.
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (fd_ >= 0) close(fd_);
}

// Turns the byte stream into events: raw holds what was received, body what is left once the
// header and chunk framing are gone. Chunks and events need not end at the same place, so both
// keep their remainder for the next round.
void EventReader::run()
{
    std::string raw, body;
    bool in_body = false, chunked = false, last = false;
    char chunk[65536];
    while (fd_ >= 0 && !last) {
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        raw.append(chunk, static_cast<size_t>(n));
        if (!in_body) {
            size_t end = raw.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            chunked = raw.substr(0, end).find("chunked") != std::string::npos;
            raw.erase(0, end + 4);
            in_body = true;
        }
        if (chunked)
            while (!last && take_chunk(raw, body, last)) {}
        else
            body += raw, raw.clear();
        // Events end with an empty line.
        size_t end;
        while ((end = body.find("\n\n")) != std::string::npos) {
            std::string block = body.substr(0, end);
            body.erase(0, end + 2);
            WebEvent e;
            std::string data;
            size_t at = 0;
            // With <= the last line is handled even though no newline follows it; at then becomes
            // size + 1 and ends the loop.
            while (at <= block.size()) {
                size_t nl = block.find('\n', at);
                if (nl == std::string::npos) nl = block.size();
                std::string line = block.substr(at, nl - at);
                if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
                // Several data lines are joined without a newline between them, which JSON split
                // between its tokens does not mind.
                if (line.rfind("data: ", 0) == 0) data += line.substr(6);
                at = nl + 1;
            }
            // A block without an event name, such as a comment line sent to keep the stream open,
            // is dropped.
            if (e.name.empty()) continue;
            // Parsed without exceptions, since one leaving this thread would end the program, and
            // before the lock is taken.
            e.data = json::parse(data, nullptr, false);
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
            cv_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    // Lets a waiting test give up at once when the stream has closed, without sitting out its
    // timeout.
    ended_ = true;
    cv_.notify_all();
}

// Takes events off the front until one has the name and passes match; those before it are gone for
// later calls. Waiting for "queue" thus also discards a "playlist" that came earlier, so tests
// must wait in the order of arrival. match runs with the lock held and must not call back into
// this reader.
std::optional<WebEvent> EventReader::wait_for(const std::string& name,
                                              const std::function<bool(const json&)>& match,
                                              int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!events_.empty()) {
            WebEvent e = std::move(events_.front());
            events_.pop_front();
            if (e.name == name && (!match || match(e.data))) return e;
        }
        // Looked at after the list is empty, so events that came before the stream closed are
        // still handed out.
        if (ended_) return std::nullopt;
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && events_.empty()) return std::nullopt;
    }
}

FakeServer::FakeServer()
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets the port be bound again while connections of an earlier server on it are still in
    // TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0)
        fprintf(stderr, "fake server: cannot listen on %d\n", port());
    if (pipe2(wake_, O_CLOEXEC) != 0) abort();
    thread_ = std::thread([this] { run(); });
}

FakeServer::~FakeServer()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // The byte wakes the thread from poll, and it then finds stop_ set.
    if (write(wake_[1], "x", 1) != 1) {}
    thread_.join();
    for (auto& [fd, buf] : conns_) close(fd);
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
}

void FakeServer::set_album(int number, const std::string& text)
{
    std::lock_guard lock(mutex_);
    albums_[number] = text;
}

// Returns a copy, so the caller can go through it while the thread adds more.
std::vector<FakeServer::Received> FakeServer::received()
{
    std::lock_guard lock(mutex_);
    return received_;
}

// Gives the index of the first message with this code at or after from, or -1 when the time is up.
// A test that passes the size of received() as it was before an action skips older messages of the
// same code.
int FakeServer::wait_received(uint64_t code, size_t from, int timeout_ms)
{
    std::unique_lock lock(mutex_);
    int found = -1;
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (size_t i = from; i < received_.size(); ++i)
            if (received_[i].code == code) return found = static_cast<int>(i), true;
        return false;
    });
    return found;
}

bool FakeServer::wait_audio_client(int timeout_ms)
{
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !audio_.empty(); });
}

// Called with mutex_ held. The server's thread and the test's both write to these sockets, and
// without the lock their messages could run into each other.
void FakeServer::reply(int fd, uint64_t code, int64_t p1, int64_t p2, int64_t p3, const std::string& text)
{
    char header[MESSAGE_HEADER_SIZE + 1];
    format_header(header, code, p1, p2, p3, static_cast<uint32_t>(text.size()));
    write_all(fd, std::string(header, MESSAGE_HEADER_SIZE) + text);
}

void FakeServer::send_audio(const int16_t* pcm, int frames)
{
    std::lock_guard lock(mutex_);
    // A frame is 4 bytes, two 16-bit samples: 441 frames make a payload of 1764 bytes.
    std::string payload(reinterpret_cast<const char*>(pcm), static_cast<size_t>(frames) * 4);
    for (int fd : audio_) reply(fd, AUDIO, 0, 1, 0, payload);
}

// Goes to every connection except those opened for audio, which get their data from send_audio.
void FakeServer::broadcast(uint64_t code, int64_t p2, int64_t p3, const std::string& text)
{
    std::lock_guard lock(mutex_);
    for (auto& [fd, buf] : conns_)
        if (std::find(audio_.begin(), audio_.end(), fd) == audio_.end()) reply(fd, code, 0, p2, p3, text);
}

// Answers each whole message in buf and leaves an incomplete one for the next call. The caller
// holds mutex_.
void FakeServer::serve(int fd, std::string& buf)
{
    static Message m;
    while (buf.size() >= MESSAGE_HEADER_SIZE) {
        char header[MESSAGE_HEADER_SIZE + 1];
        memcpy(header, buf.data(), MESSAGE_HEADER_SIZE);
        header[MESSAGE_HEADER_SIZE] = '\0';
        // Without a readable header there is no telling where the next message starts, so all that
        // is buffered is dropped.
        if (!parse_header(header, m)) {
            buf.clear();
            return;
        }
        size_t len = m.code == CLIENT_OPEN ? 0 : m.length;
        if (buf.size() < MESSAGE_HEADER_SIZE + len) return;
        std::string text = buf.substr(MESSAGE_HEADER_SIZE, len);
        buf.erase(0, MESSAGE_HEADER_SIZE + len);
        if (m.code == CLIENT_OPEN) {
            // The opening is answered with a number made from the descriptor, different for each
            // open connection: descriptor 7 gives 1792. It is not recorded in received_.
            reply(fd, CLIENT_OPEN, fd * 256, m.p2, m.p3, "");
            continue;
        }
        // Recorded before it is answered, so whoever has seen the answer will find the request in
        // the list.
        received_.push_back({m.code, m.p2, m.p3, text});
        cv_.notify_all();
        switch (m.code) {
        case ALBUM_READ: {
            auto it = albums_.find(static_cast<int>(m.p2));
            // The highest album number set. With only album 1, a request for 2 gets
            // PAST_CATALOGUE, while a gap below the highest, or a number from 9000 up, gets
            // NO_ALBUM.
            int max = albums_.empty() ? 0 : albums_.rbegin()->first;
            if (it != albums_.end()) reply(fd, ALBUM_READ, 0, m.p2, m.p3, it->second);
            else reply(fd, ALBUM_READ, 0, m.p2 > max && m.p2 < 9000 ? PAST_CATALOGUE : NO_ALBUM, m.p3, "");
            break;
        }
        case GETTIME: reply(fd, GETTIME, 0, 0, 0, "00000000\n"); break;
        case VOLUME: break;  // as a server without a volume, which ignores the code
        case OFFLINE_PLIST_READ: reply(fd, OFFLINE_PLIST_READ, 0, FAILED, 0, text); break;
        case GET_MODE: reply(fd, GET_MODE, 0, 3, m.p3, text); break;
        case GET_PLIST: reply(fd, GET_PLIST, 0, m.p2, m.p3, ""); break;
        case DIRLIST: reply(fd, DIRLIST, 0, 0, 0, ""); break;
        case AUDIO:
            // Only a request with p2 of 0 makes this an audio connection; others are just
            // answered.
            if (m.p2 == 0) audio_.push_back(fd);
            reply(fd, AUDIO, 0, 1, 0, "");
            break;
        default: reply(fd, m.code, 0, 1, 0, ""); break;
        }
    }
}

void FakeServer::run()
{
    for (;;) {
        // The first two places are fixed, the listening socket and the wake pipe, so clients start
        // at index 2. The list is rebuilt each round under the lock, but poll waits without it,
        // leaving the test free to call in.
        std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            for (auto& [fd, buf] : conns_) fds.push_back({fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 200) <= 0) continue;
        std::lock_guard lock(mutex_);
        if (stop_) return;
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A new connection is not in fds yet and is first read in the next round.
            if (fd >= 0) conns_[fd] = "";
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int fd = fds[i].fd;
            char chunk[65536];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                close(fd);
                conns_.erase(fd);
                // It must leave the audio list as well, or send_audio would write to a closed
                // descriptor, or to a new connection that got the same number.
                std::erase(audio_, fd);
                continue;
            }
            conns_[fd].append(chunk, static_cast<size_t>(n));
            serve(fd, conns_[fd]);
        }
    }
}

TempDir::TempDir()
{
    // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the
    // X's.
    char tmpl[] = "/tmp/mevra-web-test-XXXXXX";
    path = mkdtemp(tmpl);
}

TempDir::~TempDir()
{
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
}

}  // namespace mevra_test
