#include "cd/freedb.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "catalogue/album.h"
#include "cd/disc_id.h"
#include "cd/match_file.h"
#include "cd/utf8_text.h"
#include "server/clock.h"
#include "server/config.h"
#include "server/log.h"
#include "server/startup.h"

namespace {

constexpr unsigned lookup_seconds = 30;
constexpr int connect_wait_ms = 15000;
constexpr int connect_attempts = 10;
constexpr int busy_pause_ms = 1000;
constexpr size_t line_max = 256;           // a greeting or an answer line
constexpr size_t answer_max = 32768;       // the whole answer to the query
constexpr size_t entry_max = 256 * 1024;   // one database entry

// The lookup's state.  The server's answers are outside input: they are
// read into fixed buffers, logged only as data, and an answer that never
// ends ends with the time limit.
volatile sig_atomic_t timed_out;  // the time limit has been reached
int ok;                           // the connection gave a usable greeting
bool time_out_logged;
long deadline_ms;                 // the time limit on the monotonic clock

char answer[answer_max + 1];
int first_match;  // the number of the first entry saved

// True once the time limit has been reached, by the alarm or by a wait that
// ran up to it; logged the first time it is seen.
bool limit_reached()
{
    if (!timed_out && monotonic_ms() >= deadline_ms) time_out(SIGALRM);
    if (timed_out && !time_out_logged) {
        time_out_logged = true;
        mevralog("freedb timeout");
    }
    return timed_out;
}

int remaining_ms()
{
    if (limit_reached()) return 0;
    long left = deadline_ms - monotonic_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits up to wait_ms (and never past the time limit) for fd; the poll
// result: 1 ready, 0 none, -1 failed (errno).
int wait_for(int fd, short events, int wait_ms)
{
    long until = monotonic_ms() + wait_ms;
    for (;;) {
        long left = until - monotonic_ms();
        int limit = remaining_ms();
        if (left > limit) left = limit;
        if (left < 0) left = 0;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r >= 0) return r;
        if (errno != EINTR) return -1;
    }
}

// A pause that ends early at the time limit.
void pause_ms(int ms)
{
    int left = remaining_ms();
    if (left > 0) poll(nullptr, 0, ms < left ? ms : left);
}

// One read of what the server has sent, at most size - 1 bytes, NUL
// terminated; 0 at the end of the connection, an error or the time limit.
size_t read_once(int fd, char* out, size_t size)
{
    out[0] = '\0';
    if (wait_for(fd, POLLIN, remaining_ms()) != 1) return 0;
    ssize_t n = recv(fd, out, size - 1, 0);
    if (n <= 0) return 0;
    out[n] = '\0';
    return static_cast<size_t>(n);
}

bool send_line(int fd, const char* text)
{
    size_t n = strlen(text);
    return send(fd, text, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// An answer line without its line end (the last two characters).
void cut_line_end(char* line)
{
    size_t n = strlen(line);
    line[n >= 2 ? n - 2 : 0] = '\0';
}

// True when a text of n bytes ends with the line "." that ends a list.
bool ends_entry(const char* text, size_t n)
{
    return n >= 4 && memcmp(text + n - 4, "\n.\r\n", 4) == 0;
}

bool resolve(sockaddr_in& addr)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(freedb_host, nullptr, &hints, &found) != 0 || !found) return false;
    addr = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    freeaddrinfo(found);
    int64_t port = cfg_integer("FREEDB_PORT");
    addr.sin_port = htons(static_cast<uint16_t>(port > 0 && port < 65536 ? port : default_freedb_port));
    return true;
}

// One connection attempt: the socket, connected and blocking again, or the
// failure below 0 (the socket then closed).
int connect_once(const sockaddr_in& addr, int& sock)
{
    sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        mevralog("Cannot create socket");
        return -2;
    }
    int result = 0;
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0) {
        mevralog("fcntl failed, 1 (%s)", strerror(errno));
        result = -3;
    } else if (fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        mevralog("fcntl failed, 2 (%s)", strerror(errno));
        result = -4;
    } else if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            mevralog("Connect error - %s", strerror(errno));
            result = -9;
        } else {
            int r = wait_for(sock, POLLOUT, connect_wait_ms);
            int err = 0;
            socklen_t len = sizeof err;
            if (r < 0) {
                mevralog("Connect error - %s", strerror(errno));
                result = -5;
            } else if (r == 0) {
                mevralog("Select timeout");
                result = -8;
            } else if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                mevralog("getsockopt error - %s", strerror(errno));
                result = -6;
            } else if (err != 0) {
                mevralog("delayed connection error - %s", strerror(err));
                result = -7;
            }
        }
    }
    if (result == 0) {
        flags = fcntl(sock, F_GETFL);
        if (flags < 0) {
            mevralog("fcntl failed, 3 (%s)", strerror(errno));
            result = -10;
        } else if (fcntl(sock, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            mevralog("fcntl failed, 4 (%s)", strerror(errno));
            result = -11;
        }
    }
    if (result != 0) {
        close(sock);
        sock = -1;
    }
    return result;
}

// Up to ten attempts until a server greets without being busy: 0 with the
// socket, or the failure below 0.
int connect_to_server(const sockaddr_in& addr, int& sock)
{
    char greeting[line_max] = "";
    for (int attempt = 0; attempt < connect_attempts; ++attempt) {
        int r = connect_once(addr, sock);
        if (r != 0) return r;
        size_t n = read_once(sock, greeting, sizeof greeting);
        if (limit_reached() || n == 0) break;  // silent, or gone before greeting
        if (greeting[0] != '4') {
            ok = 1;
            return 0;
        }
        close(sock);
        sock = -1;
        if (attempt + 1 < connect_attempts) pause_ms(busy_pause_ms);
        if (limit_reached()) break;
    }
    if (sock >= 0) close(sock);
    sock = -1;
    cut_line_end(greeting);
    mevralog("%s", greeting);
    return -12;
}

// An exchange of one line each way; false (with the answer logged) when the
// answer does not begin with status.
bool exchange(int sock, const char* line, const char* status)
{
    char reply[line_max];
    reply[0] = '\0';
    if (send_line(sock, line)) read_once(sock, reply, sizeof reply);
    cut_line_end(reply);
    if (strncmp(reply, status, 3) == 0 && !limit_reached()) return true;
    mevralog("%s", reply);
    return false;
}

// The query line of the disc: its id, the tracks' frame offsets as album 0
// gives their durations (from 0), and the disc's length in seconds.
void query_line(const CdInfo& info, char* out, size_t size)
{
    int n = info.track_count;
    if (n > MAX_DISC_TRACKS) n = MAX_DISC_TRACKS;
    size_t len = snprintf(out, size, "cddb query %8.8lx %d", static_cast<unsigned long>(info.disc_id), n);
    const Album& a = album[info.album_no];
    int offset = 0;
    for (int i = 1; i <= n && len < size; ++i) {
        len += snprintf(out + len, size - len, " %d", offset);
        offset += duration_seconds(a.entries[i].duration) * 75;
    }
    if (len < size) snprintf(out + len, size - len, " %d\n", duration_seconds(a.entries[0].duration));
}

// The answer to the query: read until a list of matches ends.  False when
// none comes, or it does not fit its buffer.
bool read_query_answer(int sock)
{
    size_t len = read_once(sock, answer, sizeof answer);
    if (len == 0) return false;
    while (len > 0 && (strncmp(answer, "210", 3) == 0 || strncmp(answer, "211", 3) == 0) &&
           !ends_entry(answer, len)) {
        if (len >= answer_max) {
            mevralog("freedb answer too long");
            return false;
        }
        size_t n = read_once(sock, answer + len, sizeof answer - len);
        if (n == 0) break;
        len += n;
    }
    return true;
}

// Protocol level 6 gives entries in UTF-8.  A server that does not offer
// it answers at the level it has (4 or 5, ISO-8859-1), which is converted
// when it is saved; either way the conversation goes on.
void ask_for_utf8(int sock)
{
    char reply[line_max] = "";
    if (send_line(sock, "proto 6\n")) read_once(sock, reply, sizeof reply);
    cut_line_end(reply);
    // 502: the level is 6 already.
    if ((strncmp(reply, "201", 3) == 0 || strncmp(reply, "502", 3) == 0) && !limit_reached()) return;
    mevralog("%s", reply);
    if (!limit_reached()) exchange(sock, "proto 4\n", "201");
}

char chunk_buffer[4096];

int fetch_matches(int sock)
{
    if (strncmp(answer, "200", 3) == 0) return cddb_read(sock, first_match, answer + 4) == 0 ? 1 : -14;
    if (strncmp(answer, "210", 3) != 0 && strncmp(answer, "211", 3) != 0) return 0;
    int result = 0;
    char* line = strchr(answer, '\n');
    while (line) {
        ++line;
        char* end = strchr(line, '\n');
        if (!end || *line == '.') break;
        *end = '\0';
        if (cddb_read(sock, first_match + result, line) != 0) return -15;
        ++result;
        line = end;
    }
    return result;
}

}  // namespace

void time_out(int)
{
    signal(SIGALRM, SIG_IGN);
    alarm(0);
    timed_out = 1;
}

int cddb_read(int sock, int n, const char* match)
{
    char category[64] = "", id[9] = "";
    if (sscanf(match, "%63s %8s %*s", category, id) < 2) {
        mevralog("freedb match not understood: %s", match);
        return -1;
    }
    char name[64];
    match_file_name(name, sizeof name, n);
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
    if (fd < 0) {
        mevralog("Cannot open %s", name);
        return -1;
    }
    char request[96];
    snprintf(request, sizeof request, "cddb read %s %s\n", category, id);
    bool whole = false;
    static char entry[entry_max];
    size_t total = 0;
    if (send_line(sock, request)) {
        while (!whole && total < entry_max) {
            size_t got = read_once(sock, chunk_buffer, sizeof chunk_buffer);
            if (got == 0) break;
            if (got > entry_max - total) got = entry_max - total;
            memcpy(entry + total, chunk_buffer, got);
            total += got;
            if (total >= 3 && strncmp(entry, "210", 3) != 0) break;  // an error: no entry follows
            whole = ends_entry(entry, total);
        }
    }
    // Stored as the clients take it: UTF-8, whatever the server sent.
    std::string text = as_utf8(std::string_view(entry, total));
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) whole = false;
    close(fd);
    return whole ? 0 : -1;
}

int freedb(const CdInfo& info, int first)
{
    first_match = first;
    sockaddr_in addr{};
    if (!resolve(addr)) {
        mevralog("gethostbyname failed on %s", freedb_host);
        return -1;
    }
    ok = 0;
    timed_out = 0;
    time_out_logged = false;
    deadline_ms = monotonic_ms() + lookup_seconds * 1000L;
    struct sigaction sa{};
    sa.sa_handler = time_out;  // no SA_RESTART: the alarm breaks a blocking call
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    alarm(lookup_seconds);

    int sock = -1;
    int result = connect_to_server(addr, sock);
    char hello[sizeof freedb_hello + 1];
    snprintf(hello, sizeof hello, "%s\n", freedb_hello);
    if (result == 0 && !exchange(sock, hello, "200")) result = -13;
    if (result == 0) {
        ask_for_utf8(sock);
        char query[2048];
        query_line(info, query, sizeof query);
        if (!send_line(sock, query) || !read_query_answer(sock))
            result = -16;
        else
            result = fetch_matches(sock);
        alarm(0);
        if (limit_reached()) {
            result = -16;
        } else if (result != -16) {
            send_line(sock, "quit\n");
            char bye[line_max];
            read_once(sock, bye, sizeof bye);
        }
    }
    if (sock >= 0) close(sock);
    alarm(0);
    signal(SIGALRM, SIG_IGN);
    return result;
}
