/*
 * Serves MPD clients from a single thread around one poll call. Each round of run keeps the server
 * link alive, takes what the server sent, accepts clients, reads their bytes, cuts them into lines
 * and runs them, with replies gathered in the session's out buffer and sent by flush. Changes
 * travel as a mask of idle flags: whoever learns of one hands it to announce, which marks it
 * pending in the open sessions and wakes those idling on it. A session is ended in two steps: drop
 * closes its descriptor, and the end of the round removes it from the list, so references to
 * sessions stay good in between.
 */
#include "mpd/gateway.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "mpd/commands.h"
#include "mpd/words.h"

namespace {

// A server that is not there is tried again after a second, then less and
// less often: a connection attempt holds up every client while it lasts.
constexpr int reconnect_first_ms = 1000, reconnect_last_ms = 16000;
// The server announces no pause and no resume made by its other clients.
constexpr int refresh_ms = 2000;
// Nor a queue saved under a new name: the playlists are looked at every
// few refreshes.
constexpr int playlist_refresh_every = 5;

}  // namespace

bool parse_address(const std::string& text, std::string& host, int& port)
{
    // The last colon divides, so an IPv6 address keeps its own: "::1:6600" gives host "::1" and
    // port 6600. An empty host or an empty port is refused.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
    char* end = nullptr;
    long p = strtol(text.c_str() + colon + 1, &end, 10);
    // Text after the digits fails the first test. A number too big for long comes back from strtol
    // as its limit and fails the range. host and port are written only once all tests have passed.
    if (*end != '\0' || p < 1 || p > 65535) return false;
    host = text.substr(0, colon);
    port = static_cast<int>(p);
    return true;
}

// link_ is built from options_ and library_, which works because the class declares both before
// it; members are built in order of declaration, not in the order written here.
Gateway::Gateway(GatewayOptions options)
    : options_(std::move(options)), link_(options_.server_host, options_.server_port, library_)
{
}

Gateway::~Gateway() = default;

bool Gateway::bind(std::string& error)
{
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    std::string port = std::to_string(options_.listen_port);
    int rc = getaddrinfo(options_.listen_host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot resolve " + options_.listen_host + ": " + gai_strerror(rc);
        return false;
    }
    // The first address that can be both bound and listened on is used, and the rest are not
    // tried. After a success, error may still hold the text of an earlier address that failed, so
    // only the return value counts.
    for (addrinfo* a = found; a; a = a->ai_next) {
        // The listening socket must not block: accept_clients calls accept until it fails, and
        // would otherwise hang there once the last waiting client is taken.
        OwnedFd fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.is_open()) continue;
        int on = 1;
        // Lets a restarted gateway take the port again while connections of the previous run
        // linger in TIME_WAIT.
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) == 0 && listen(fd.get(), 64) == 0) {
            listen_fd_ = std::move(fd);
            break;
        }
        error = std::string("cannot listen on ") + options_.listen_host + ":" + port + ": " + strerror(errno);
    }
    freeaddrinfo(found);
    return listen_fd_.is_open();
}

void Gateway::keep_link()
{
    int64_t now = steady_ms();
    unsigned changed = 0;
    if (!link_.connected()) {
        if (now < next_connect_ms_) return;
        bool up = link_.connect(changed);
        // The clock is read again because connect may have taken long; the wait counts from the
        // end of the attempt.
        now = steady_ms();
        // The wait is set before it is doubled, so failures in a row are followed by pauses of 1,
        // 2, 4, 8, 16 and then again 16 seconds. A success puts the next pause back to one second.
        next_connect_ms_ = now + reconnect_ms_;
        reconnect_ms_ = up ? reconnect_first_ms : std::min(reconnect_ms_ * 2, reconnect_last_ms);
        if (up) {
            fprintf(stderr, "mevra-mpd: connected to the server at %s, %zu songs\n", link_.address().c_str(),
                    library_.song_count());
            next_refresh_ms_ = now + refresh_ms;
        }
    } else if (now >= next_refresh_ms_) {
        next_refresh_ms_ = now + refresh_ms;
        // Only refreshes that succeeded are counted, so the playlists are read on each fifth of
        // them, about every ten seconds.
        if (link_.refresh_mode(changed) && ++refreshes_ % playlist_refresh_every == 0)
            link_.refresh_playlists(changed);
    }
    announce(changed);
}

void Gateway::run(volatile sig_atomic_t& stop_requested)
{
    std::vector<pollfd> fds;
    std::vector<Session*> owners;
    while (!stop_requested) {
        keep_link();
        {
            unsigned changed = 0;
            // Input the link already holds in its own buffers would not wake poll, so it is used
            // up before the wait.
            if (link_.events_buffered()) link_.take_events(changed);
            if (link_.requests_buffered()) link_.drain_requests();
            announce(changed);
        }
        fds.clear();
        owners.clear();
        fds.push_back({listen_fd_.get(), POLLIN, 0});
        if (link_.connected()) {
            fds.push_back({link_.events_fd(), POLLIN, 0});
            fds.push_back({link_.requests_fd(), POLLIN, 0});
        }
        // Remembers the layout of fds: 1 when only the listening socket precedes the clients, 3
        // when the two link sockets do as well. The link may go down later in the round, so this,
        // not connected(), tells whether fds[1] and fds[2] belong to the link.
        size_t first_client = fds.size();
        int64_t now = steady_ms();
        for (Session& s : sessions_) {
            short events = 0;
            // A client with too many unread replies is not read from, which leaves its further
            // commands in the socket until it catches up.
            if (s.waiting_output() < options_.limits.pause_reading_at && !s.closing) events |= POLLIN;
            if (s.waiting_output()) events |= POLLOUT;
            fds.push_back({s.fd.get(), events, 0});
            owners.push_back(&s);
        }
        // Sleeps no longer than until the next refresh, or the next connection attempt when the
        // link is down; a moment already past gives 0, not a negative value, which would make poll
        // wait forever.
        int timeout = link_.connected() ? static_cast<int>(std::max<int64_t>(0, next_refresh_ms_ - now))
                                        : static_cast<int>(std::max<int64_t>(0, next_connect_ms_ - now));
        // A client's stall is measured even while nothing else happens.
        for (Session& s : sessions_)
            if (s.waiting_output()) timeout = std::min(timeout, 250);
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            perror("mevra-mpd: poll");
            return;
        }
        if (fds[0].revents & POLLIN) accept_clients();
        if (first_client > 1) {
            unsigned changed = 0;
            if (fds[1].revents) link_.take_events(changed);
            // take_events may have found the link broken, so it is asked again before the second
            // socket is used.
            if (link_.connected() && fds[2].revents) link_.drain_requests();
            announce(changed);
        }
        for (size_t i = first_client; i < fds.size(); ++i) {
            Session& s = *owners[i - first_client];
            // A command of an earlier client can have announced a change to this one, and a failed
            // send then dropped it.
            if (!s.fd.is_open()) continue;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_client(s);
            if (s.fd.is_open() && s.waiting_output()) flush(s);
            // Commands held back while the output was full are taken now.
            if (s.fd.is_open() && !s.in.empty() && !s.closing && s.waiting_output() < options_.limits.pause_reading_at)
                take_lines(s);
        }
        now = steady_ms();
        for (Session& s : sessions_) {
            if (!s.fd.is_open()) continue;
            // The stall is measured from the last progress in sending, not from when the output
            // began to wait.
            if (s.waiting_output() && now - s.stalled_since > options_.limits.stall_ms)
                drop(s, "it stopped reading");
            else if (s.closing && !s.waiting_output())
                drop(s, nullptr);
        }
        // The one place where sessions leave the list. Erasing them in drop would break the loops
        // over sessions_ and the pointers in owners.
        sessions_.remove_if([](const Session& s) { return !s.fd.is_open(); });
    }
}

void Gateway::accept_clients()
{
    for (;;) {
        OwnedFd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.is_open()) return;
        // A client that has gone may not have been seen to go yet.
        if (live_sessions() >= options_.max_clients) reap_closed();
        if (live_sessions() >= options_.max_clients) {
            fprintf(stderr, "mevra-mpd: refused a client: %d clients are connected\n", options_.max_clients);
            // The refused connection closes as fd goes out of scope; the loop goes on so that
            // others waiting are taken off the listen queue too.
            continue;
        }
        int on = 1;
        setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Session& s = sessions_.emplace_back();
        s.fd = std::move(fd);
        s.number = next_number_++;
        s.out = MPD_GREETING;
        s.stalled_since = steady_ms();
        flush(s);
    }
}

void Gateway::reap_closed()
{
    for (Session& s : sessions_) {
        // A zero timeout only looks. A client with commands waiting is readable as well, so its
        // commands may be run from here.
        pollfd p{s.fd.get(), POLLIN, 0};
        if (s.fd.is_open() && poll(&p, 1, 0) > 0) read_client(s);
    }
}

int Gateway::live_sessions() const
{
    // Counts open descriptors because dropped sessions stay in the list until the round ends.
    int n = 0;
    for (const Session& s : sessions_) n += s.fd.is_open();
    return n;
}

void Gateway::read_client(Session& s)
{
    char buf[16384];
    // One read for each call, so a client that sends a lot gets 16 KiB at a time and the others
    // have their turn.
    ssize_t n = recv(s.fd.get(), buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        drop(s, nullptr);
        return;
    }
    if (n > 0) s.in.append(buf, static_cast<size_t>(n));
    take_lines(s);
}

void Gateway::take_lines(Session& s)
{
    // Marks how far the input is used up, which is erased once after the loop. With
    // "status\r\nping\npl" it moves from 0 to 8 to 13, two lines are run, and "pl" waits for its
    // rest.
    size_t at = 0;
    while (s.fd.is_open() && !s.closing && s.waiting_output() < options_.limits.pause_reading_at) {
        size_t nl = s.in.find('\n', at);
        if (nl == std::string::npos) break;
        if (nl - at > options_.limits.max_line) break;
        std::string line = s.in.substr(at, nl - at);
        at = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        take_line(s, line);
    }
    if (!s.fd.is_open()) return;
    s.in.erase(0, at);
    size_t nl = s.in.find('\n');
    // Tests the unfinished line too, so a client that never sends a newline cannot make the input
    // grow without end.
    if ((nl == std::string::npos ? s.in.size() : nl) > options_.limits.max_line) {
        s.out += "ACK [" + std::to_string(ACK_ARG) + "@0] {} line too long\n";
        s.in.clear();
        // Closing is put off until the ACK has been sent: run drops the session when no output is
        // left.
        s.closing = true;
    }
    flush(s);
}

void Gateway::take_line(Session& s, const std::string& line)
{
    if (s.idling) {
        // While idle a client may only say noidle.
        if (line != "noidle") {
            drop(s, "it sent a command while idle");
            return;
        }
        s.idling = false;
        s.pending &= ~s.idle_mask;
        s.out += "OK\n";
        return;
    }
    unsigned changed = 0;
    Context ctx{library_, link_, s, s.out, changed};
    // This comes before the tests below, so inside a list even "idle" or a second
    // "command_list_begin" is only stored, and is run with the rest.
    if (s.list != Session::List::none) {
        if (line == "command_list_end") {
            run_list(s);
        } else {
            s.list_bytes += line.size() + 1;
            s.list_lines.push_back(line);
            if (s.list_bytes > options_.limits.max_list_bytes) {
                drop(s, "its command list is too long");
                return;
            }
        }
        return;
    }
    if (line == "command_list_begin" || line == "command_list_ok_begin") {
        s.list = line == "command_list_begin" ? Session::List::plain : Session::List::ok;
        s.list_lines.clear();
        s.list_bytes = 0;
        return;
    }
    if (line.compare(0, 4, "idle") == 0 && (line.size() == 4 || line[4] == ' ' || line[4] == '\t')) {
        start_idle(s, line);
        return;
    }
    // Silence matters here: a noidle can cross with a change report that already ended the idle,
    // and a further OK would be taken for the reply to the next command.
    if (line == "noidle") return;  // not idle: nothing to end
    if (line == "command_list_end") {
        s.out += "ACK [" + std::to_string(ACK_NOT_LIST) + "@0] {command_list_end} not in command list mode\n";
        return;
    }
    switch (run_command(ctx, line, 0)) {
    case Outcome::ok: s.out += "OK\n"; break;
    // Nothing is added, so run_command must have written the ACK itself.
    case Outcome::failed: break;
    case Outcome::close: s.closing = true; break;
    }
    announce(changed);
}

void Gateway::run_list(Session& s)
{
    bool ok_mode = s.list == Session::List::ok;
    std::vector<std::string> lines = std::move(s.list_lines);
    // The session leaves list mode before the commands run, whatever their outcome.
    s.list = Session::List::none;
    s.list_lines.clear();
    s.list_bytes = 0;
    unsigned changed = 0;
    Context ctx{library_, link_, s, s.out, changed};
    bool failed = false;
    for (size_t i = 0; i < lines.size() && !failed; ++i) {
        switch (run_command(ctx, lines[i], static_cast<int>(i))) {
        case Outcome::ok:
            if (ok_mode) s.out += "list_OK\n";
            break;
        case Outcome::failed: failed = true; break;
        // Counts as failed to end the loop and to keep back the final OK.
        case Outcome::close: s.closing = true; failed = true; break;
        }
    }
    if (!failed) s.out += "OK\n";
    announce(changed);
}

void Gateway::start_idle(Session& s, const std::string& line)
{
    std::vector<std::string> words;
    std::string error;
    if (!split_words(line, words, error)) {
        s.out += "ACK [" + std::to_string(ACK_ARG) + "@0] {idle} " + error + "\n";
        return;
    }
    unsigned mask = 0;
    for (size_t i = 1; i < words.size(); ++i) {
        unsigned f = idle_flag(words[i]);
        if (!f) {
            s.out += "ACK [" + std::to_string(ACK_ARG) + "@0] {idle} Unrecognized idle event: " +
                     reply_text(words[i]) + "\n";
            return;
        }
        mask |= f;
    }
    // Set only after every word was recognised, so a bad name leaves the session as it was. No
    // names at all means every event.
    s.idle_mask = mask ? mask : IDLE_ALL;
    s.idling = true;
    // Changes gathered since the last idle are reported at once instead of being waited for.
    report_idle(s);
}

void Gateway::report_idle(Session& s)
{
    unsigned due = s.pending & s.idle_mask;
    if (!s.idling || !due) return;
    for (int i = 0; i < IDLE_COUNT; ++i)
        if (due & (1u << i)) s.out += std::string("changed: ") + idle_names[i] + "\n";
    s.out += "OK\n";
    // Flags outside the mask are kept for a later idle. With player and options pending and only
    // player asked for, the client reads "changed: player" and options stays pending.
    s.pending &= ~due;
    s.idling = false;
    flush(s);
}

void Gateway::announce(unsigned changed)
{
    if (!changed) return;
    for (Session& s : sessions_) {
        if (!s.fd.is_open()) continue;
        // Sessions that are not idling collect the flags as well, the one that caused the change
        // included.
        s.pending |= changed;
        report_idle(s);
    }
}

void Gateway::flush(Session& s)
{
    if (!s.fd.is_open()) return;
    bool moved = false;
    while (s.waiting_output()) {
        // MSG_NOSIGNAL turns a write to a vanished client into an error, where a SIGPIPE would end
        // the whole process.
        ssize_t n = ::send(s.fd.get(), s.out.data() + s.out_at, s.waiting_output(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            s.out_at += static_cast<size_t>(n);
            moved = true;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        drop(s, nullptr);
        return;
    }
    if (!s.waiting_output()) {
        s.out.clear();
        s.out_at = 0;
    } else if (s.out_at > (1u << 20)) {
        // Sent bytes are cut off only once they pass 1 MiB, as moving the remainder after every
        // partial send would be costly.
        s.out.erase(0, s.out_at);
        s.out_at = 0;
    }
    if (moved || !s.waiting_output()) s.stalled_since = steady_ms();
    // Tested after sending, so only what the socket would not take counts against the limit.
    if (s.waiting_output() > options_.limits.max_output) {
        drop(s, "its output grew past the limit");
        return;
    }
}

void Gateway::drop(Session& s, const char* why)
{
    // Makes a second drop harmless, and keeps its message from being logged twice.
    if (!s.fd.is_open()) return;
    if (why) fprintf(stderr, "mevra-mpd: dropped client %llu: %s\n", static_cast<unsigned long long>(s.number), why);
    s.fd.reset();
}
