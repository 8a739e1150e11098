#include "server/service.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/children.h"
#include "server/client_serving.h"
#include "server/client_room.h"
#include "server/clock.h"
#include "server/log.h"
#include "server/send.h"
#include "server/startup.h"
#include "server/stream_owner.h"

ClientSlot clients[MAXCLIENT];
int console_fd;
int last_fixed_sock;
int c_sock;

namespace {

// The one record every message is read into.
Message incoming;

// A client's message whose header or text is still on its way: a network
// may split a message anywhere.  The loop serves everyone else meanwhile;
// the header must come within text_wait_ms of its first byte and the text
// within text_wait_ms of the header, or the client is treated as gone.
struct ArrivingMessage {
    char header[MESSAGE_HEADER_SIZE + 1];
    int header_got;  // header bytes received
    Message msg;     // once the header is whole: its fields and the text so far
    uint32_t got;    // text bytes received
    long deadline;   // monotonic ms; 0 = nothing arriving
};
ArrivingMessage arriving[MAXCLIENT];

ArrivingMessage& arriving_of(const ClientSlot& slot) { return arriving[&slot - clients]; }

// When each connection came and last sent a whole message.
ConnectionAge ages[MAXCLIENT];

ConnectionAge& age_of(const ClientSlot& slot) { return ages[&slot - clients]; }

void free_slot(ClientSlot& slot)
{
    arriving_of(slot).deadline = 0;
    age_of(slot) = ConnectionAge{};
    slot = ClientSlot{0, 0, 0, 0, 0};
}

const LoopHooks* hooks;

void client_gone(int fd);

// SIGTERM reaches the loop through a pipe it watches, so that the server
// ends between two messages, never in the middle of one.
int term_pipe[2] = {-1, -1};
pid_t loop_pid;

void on_term(int)
{
    int saved = errno;
    if (getpid() != loop_pid) {
        // A child forked without a new program keeps this handler: for it
        // the signal means what it always means.
        signal(SIGTERM, SIG_DFL);
        raise(SIGTERM);
    } else {
        char b = 1;
        (void)!write(term_pipe[1], &b, 1);
    }
    errno = saved;
}

void watch_terminate()
{
    loop_pid = getpid();
    if (pipe2(term_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        mevralog("Cannot create the termination pipe - %s", strerror(errno));
        term_pipe[0] = term_pipe[1] = -1;
        return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
}

void accept_client()
{
    int fd = accept4(c_sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        mevralog("accept failed");
        exit(2);
    }
    // Answers go out as they are written: a client that sends several
    // requests before it reads would otherwise see each answer held back
    // until it acknowledges the one before.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    long now = monotonic_ms();
    for (int pass = 0; pass < 2; ++pass) {
        for (ClientSlot& slot : clients) {
            if (!slot.in_use) {
                slot = ClientSlot{1, fd, 0, 0, 0};
                age_of(slot) = ConnectionAge{true, false, false, now, now};
                return;
            }
        }
        if (pass > 0) break;
        for (int i = 0; i < MAXCLIENT; ++i)
            ages[i].listening = clients[i].audio != 0 || (console_fd != 0 && clients[i].fd == console_fd);
        int quiet = connection_to_close(ages, MAXCLIENT, now);
        if (quiet < 0) break;
        mevralog("Client fd=%d closed to make room - %s", clients[quiet].fd,
                 ages[quiet].greeted ? "idle" : "no greeting");
        client_gone(clients[quiet].fd);
    }
    mevralog("MAXCLIENT (%d) exceeded", MAXCLIENT);
    // Nothing would ever read it: closing at once tells the client so.
    close(fd);
}

void answer_greeting(Message& msg)
{
    msg.p1 = msg.origin * 256;
    msg.text[0] = '\0';
    send_msg(msg, DEST_ORIGIN);
}

[[noreturn]] void master_lost()
{
    mevralog("Contact with Master Server lost - Closing");
    if (cd_pid) kill(cd_pid, SIGKILL);
    hooks->master_lost();
    exit(1);
}

// A client connection ended: everything tied to it ends with it.
void client_gone(int fd)
{
    close(fd);
    for (ClientSlot& slot : clients)
        if (slot.fd == fd) free_slot(slot);
    if (console_fd == fd) console_fd = 0;
    hooks->client_gone(fd);
}

// Sends what waits for the clients whose sockets have room now.
void serve_backlogs(const fd_set& writable, int highest)
{
    for (ClientSlot& slot : clients) {
        if (!slot.in_use || slot.fd > highest || !FD_ISSET(slot.fd, &writable)) continue;
        if (!send_backlog(slot)) client_gone(slot.fd);
    }
}

// How long the loop waits before it tries again a backlog whose connection
// the player holds in the middle of an audio block.
constexpr long blocked_backlog_retry_us = 10000;

ClientSlot* slot_of(int fd)
{
    for (ClientSlot& slot : clients)
        if (slot.in_use && slot.fd == fd) return &slot;
    return nullptr;
}

void copy_message(Message& to, const Message& from, uint32_t text_bytes)
{
    to.origin = from.origin;
    to.code = from.code;
    to.p1 = from.p1;
    to.p2 = from.p2;
    to.p3 = from.p3;
    to.length = from.length;
    memcpy(to.text, from.text, text_bytes);
    to.text[text_bytes] = '\0';
}

enum class ClientRead { message, waiting, gone };

// Reads what a client has sent into incoming.  What has not all arrived yet,
// header or text, is kept in the client's arriving record, so a slow or
// stalled sender holds up nobody else.
ClientRead read_from_client(ClientSlot& slot)
{
    ArrivingMessage& a = arriving_of(slot);
    if (a.deadline == 0) a.header_got = 0;
    if (a.header_got < MESSAGE_HEADER_SIZE) {
        switch (read_arrived_header(slot.fd, a.header, a.header_got)) {
        case TextRead::failed: return ClientRead::gone;
        case TextRead::partial:
            if (a.header_got > 0 && a.deadline == 0) a.deadline = monotonic_ms() + text_wait_ms;
            return ClientRead::waiting;
        case TextRead::complete: break;
        }
        if (!take_header(a.header, slot.fd, a.msg)) return ClientRead::gone;
        a.got = 0;
        if (a.msg.code == CLIENT_OPEN) {
            a.deadline = 0;
            copy_message(incoming, a.msg, 0);
            return ClientRead::message;
        }
        a.deadline = monotonic_ms() + text_wait_ms;
    }
    switch (read_arrived_text(slot.fd, a.msg, a.got)) {
    case TextRead::failed: return ClientRead::gone;
    case TextRead::partial: return ClientRead::waiting;
    case TextRead::complete: break;
    }
    a.deadline = 0;
    copy_message(incoming, a.msg, a.msg.length);
    return ClientRead::message;
}

// True when a read of fd would not wait: data, an end or an error is there.
bool still_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// How many waiting requests of one client are served in one go.
constexpr int burst_max = 64;

void cork(int fd, int on) { setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }

}  // namespace

// Serves what client fd has sent; false when it has gone.  A client that
// sent many requests at once (a pipelined catalogue read) is served up to
// burst_max of them in a row, its answers corked into full segments, so
// that it reads them in a few large pieces rather than waking for each.
bool serve_client(int fd)
{
    bool corked = false, gone = false;
    for (int served = 0; served < burst_max; ++served) {
        ClientSlot* slot = slot_of(fd);
        if (!slot) break;  // dropped by a handler
        if (served > 0) {
            if (!still_readable(fd)) break;
            if (!corked) cork(fd, 1);
            corked = true;
        }
        ClientRead r = read_from_client(*slot);
        if (r == ClientRead::gone) {
            gone = true;
            break;
        }
        if (r == ClientRead::waiting) break;
        age_of(*slot).greeted = true;
        age_of(*slot).last_message_ms = monotonic_ms();
        if (incoming.code == CLIENT_OPEN)
            answer_greeting(incoming);
        else
            hooks->message(incoming);
    }
    if (corked && slot_of(fd)) cork(fd, 0);
    return !gone;
}

namespace {

// When a connection's time is up: the end of the wait for the rest of its
// message, or for its first message; 0 = none.
long deadline_of(const ClientSlot& slot)
{
    if (!slot.in_use) return 0;
    long d = arriving_of(slot).deadline;
    const ConnectionAge& age = age_of(slot);
    if (!age.greeted) {
        long greeting = age.accepted_ms + greeting_wait_ms;
        if (d == 0 || greeting < d) d = greeting;
    }
    return d;
}

// Closes every client whose message or greeting has not come in time; true
// when one was.
bool drop_late_senders()
{
    long now = monotonic_ms();
    bool dropped = false;
    for (ClientSlot& slot : clients) {
        long d = deadline_of(slot);
        if (d == 0 || now < d) continue;
        if (!age_of(slot).greeted)
            mevralog("Client fd=%d closed - no greeting within %ld ms", slot.fd, greeting_wait_ms);
        client_gone(slot.fd);
        dropped = true;
    }
    return dropped;
}

// How long select may sleep: until the first deadline of a connection, or
// the retry of a blocked backlog, whichever comes first; nullptr = as long
// as it likes.
timeval* select_wait(timeval& wait, bool retry_soon)
{
    long first = 0;
    for (const ClientSlot& slot : clients) {
        long d = deadline_of(slot);
        if (d != 0 && (first == 0 || d < first)) first = d;
    }
    long us = retry_soon ? blocked_backlog_retry_us : -1;
    if (first != 0) {
        long left = (first - monotonic_ms()) * 1000;
        if (left < 0) left = 0;
        if (us < 0 || left < us) us = left;
    }
    if (us < 0) return nullptr;
    wait = timeval{us / 1000000, us % 1000000};
    return &wait;
}

int build_select_set(fd_set& set, fd_set& writable, bool& retry_soon)
{
    FD_ZERO(&set);
    FD_ZERO(&writable);
    retry_soon = false;
    if (!master) FD_SET(master_sock, &set);
    FD_SET(c_sock, &set);
    for (const SocketPair* pair : {&play_sock, &pick_sock, &prep_sock, &rip_sock, &cdw_sock})
        FD_SET((*pair)[1], &set);
    if (cd_present) FD_SET(cd_sock[1], &set);
    last_fixed_sock = cd_present ? cd_sock[1] : fd_sock[1];
    int highest = last_fixed_sock;
    for (const ClientSlot& slot : clients) {
        if (!slot.in_use) continue;
        FD_SET(slot.fd, &set);
        if (slot.fd > highest) highest = slot.fd;
        if (backlog_blocked(slot))
            retry_soon = true;
        else if (slot.out_len > 0)
            FD_SET(slot.fd, &writable);
    }
    if (term_pipe[0] >= 0) {
        FD_SET(term_pipe[0], &set);
        if (term_pipe[0] > highest) highest = term_pipe[0];
    }
    return add_child_watches(set, highest);
}

}  // namespace

void drop_client(int fd)
{
    for (ClientSlot& slot : clients)
        if (slot.fd == fd) free_slot(slot);
    if (console_fd == fd) console_fd = 0;
    close(fd);
    // The loop will never read from it again to see it end.
    if (hooks) hooks->client_gone(fd);
}

int open_service(int port)
{
    char host_name[65] = {};
    const char* bind_name = master_server;
    if (!master) {
        if (gethostname(host_name, sizeof host_name - 1) != 0) {
            fprintf(stderr, "gethostname failed - %s\n", strerror(errno));
            return -1;
        }
        if (char* dot = strchr(host_name, '.')) *dot = '\0';
        bind_name = host_name;
    }
    struct hostent* host = gethostbyname(bind_name);
    if (!host || host->h_addrtype != AF_INET) {
        fprintf(stderr, "gethostbyname failed - %s\n", hstrerror(h_errno));
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "Cannot create listen socket - %s\n", strerror(errno));
        return -1;
    }
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        fprintf(stderr, "setsockopt failed - %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    memcpy(&addr.sin_addr, host->h_addr_list[0], sizeof addr.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "Cannot bind socket - %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    if (listen(fd, 10) != 0) {
        fprintf(stderr, "Cannot listen on socket - %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void use_loop_hooks(const LoopHooks& loop_hooks) { hooks = &loop_hooks; }

namespace {

bool (*between_messages)() = nullptr;

}  // namespace

void run_between_messages(bool (*slice)()) { between_messages = slice; }

void finish_work_between_messages()
{
    while (between_messages) {
        bool (*slice)() = between_messages;
        if (!slice() && between_messages == slice) between_messages = nullptr;
    }
}

void serve_waiting_messages(int fd)
{
    if (!hooks) return;
    while (still_readable(fd)) {
        int got;
        char header[MESSAGE_HEADER_SIZE + 1];
        if (!read_message(fd, incoming, got, header)) {
            mevralog("Unix domain socket error: fd=%d ind=%d buffer=\"%s\"", fd, got, header);
            return;
        }
        hooks->message(incoming);
    }
}

void service_loop(const LoopHooks& loop_hooks)
{
    use_loop_hooks(loop_hooks);
    watch_terminate();
    for (;;) {
        fd_set ready, writable;
        bool retry_soon;
        int highest = build_select_set(ready, writable, retry_soon);
        timeval wait;
        timeval* limit = select_wait(wait, retry_soon);
        if (between_messages) {
            wait = timeval{0, 0};
            limit = &wait;
        }
        if (select(highest + 1, &ready, &writable, nullptr, limit) < 0) {
            if (errno == EINTR) continue;
            mevralog("Select failed - %s", strerror(errno));
            exit(1);
        }
        if (drop_late_senders()) continue;
        if (retry_soon) {
            // A blocked backlog is tried again on every pass.
            for (const ClientSlot& slot : clients)
                if (backlog_blocked(slot)) FD_SET(slot.fd, &writable);
        }
        serve_backlogs(writable, highest);
        for (int fd = 0; fd <= highest; ++fd) {
            if (!FD_ISSET(fd, &ready)) continue;
            if (fd == c_sock) {
                accept_client();
                continue;
            }
            if (fd == term_pipe[0]) {
                mevralog("Terminated by signal");
                hooks->terminate();
            }
            if (int pid = reap_watched_child(fd)) {
                release_streams_of(pid);
                hooks->child_ended(pid);
                continue;
            }
            bool client = fd > last_fixed_sock;
            if (client && !slot_of(fd)) continue;  // dropped in this pass
            // A handler earlier in this pass may have served what made fd
            // ready (a child's report is served when its end is noticed).
            if (!still_readable(fd)) continue;
            if (client) {
                if (serve_client(fd)) continue;
                client_gone(fd);
                break;  // the rest of this pass is served in the next one
            }
            int got;
            char header[MESSAGE_HEADER_SIZE + 1];
            if (read_message(fd, incoming, got, header)) {
                if (incoming.code != CLIENT_OPEN)
                    hooks->message(incoming);
                else if (master || fd != master_sock)  // a Local greets its Master, whose answer wants none
                    answer_greeting(incoming);
                continue;
            }
            if (!master && fd == master_sock) master_lost();
            mevralog("Unix domain socket error: fd=%d ind=%d buffer=\"%s\"", fd, got, header);
        }
        if (between_messages) {
            // The slice may start another work; only one that has ended is forgotten.
            bool (*slice)() = between_messages;
            if (!slice() && between_messages == slice) between_messages = nullptr;
        }
    }
}
