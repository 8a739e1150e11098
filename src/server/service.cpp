#include "server/service.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "catalogue/album.h"
#include "server/dispatch.h"
#include "server/clock.h"
#include "server/log.h"
#include "server/startup.h"
#include "sound/audio_clients.h"

ClientSlot clients[MAXCLIENT];
int console_fd;
int last_fixed_sock;
int c_sock;

namespace {

// How long the rest of a message may take once its header has arrived.  A
// client that stalls longer is treated as gone, so that it cannot hold up
// every other connection.
constexpr int text_wait_ms = 3000;

// The one record every message is read into.
Message incoming;

bool read_text(int fd, char* out, uint32_t length)
{
    long deadline = monotonic_ms() + text_wait_ms;
    uint32_t got = 0;
    while (got < length) {
        long left = deadline - monotonic_ms();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = read(fd, out + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<uint32_t>(n);
    }
    return true;
}

void accept_client()
{
    int fd = accept4(c_sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        mevralog("accept failed");
        exit(2);
    }
    for (ClientSlot& slot : clients) {
        if (!slot.in_use) {
            slot = ClientSlot{1, fd, 0};
            return;
        }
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
    exit(1);
}

// A client connection ended: everything tied to it ends with it.
void client_gone(int fd)
{
    close(fd);
    for (ClientSlot& slot : clients)
        if (slot.fd == fd) slot.in_use = 0;
    if (console_fd == fd) console_fd = 0;
    if (master) release_temporary_albums(fd);
    audio_client_gone(fd);
}

bool is_client(int fd)
{
    for (const ClientSlot& slot : clients)
        if (slot.in_use && slot.fd == fd) return true;
    return false;
}

int build_select_set(fd_set& set)
{
    FD_ZERO(&set);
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
    }
    return highest;
}

}  // namespace

bool read_message(int fd, Message& msg, int& bytes_read, char* header_out)
{
    char header[MESSAGE_HEADER_SIZE + 1];
    ssize_t n = read(fd, header, MESSAGE_HEADER_SIZE);
    bytes_read = static_cast<int>(n);
    header[n > 0 ? n : 0] = '\0';
    if (header_out) memcpy(header_out, header, sizeof header);
    if (n != MESSAGE_HEADER_SIZE) return false;
    if (!parse_header(header, msg) || msg.length > MESSAGE_TEXT_MAX) return false;
    msg.origin = fd;
    msg.text[0] = '\0';
    if (msg.code == CLIENT_OPEN) return true;
    if (!read_text(fd, msg.text, msg.length)) return false;
    msg.text[msg.length] = '\0';
    return true;
}

void drop_client(int fd)
{
    for (ClientSlot& slot : clients)
        if (slot.fd == fd) slot = ClientSlot{0, 0, 0};
    if (console_fd == fd) console_fd = 0;
    close(fd);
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
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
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

void service_loop()
{
    for (;;) {
        fd_set ready;
        int highest = build_select_set(ready);
        if (select(highest + 1, &ready, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            mevralog("Select failed - %s", strerror(errno));
            exit(1);
        }
        for (int fd = 0; fd <= highest; ++fd) {
            if (!FD_ISSET(fd, &ready)) continue;
            if (fd == c_sock) {
                accept_client();
                continue;
            }
            if (fd > last_fixed_sock && !is_client(fd)) continue;  // dropped in this pass
            int got;
            char header[MESSAGE_HEADER_SIZE + 1];
            if (read_message(fd, incoming, got, header)) {
                if (incoming.code == CLIENT_OPEN)
                    answer_greeting(incoming);
                else
                    process_message(incoming);
                continue;
            }
            if (!master && fd == master_sock) master_lost();
            if (fd > last_fixed_sock) {
                client_gone(fd);
                break;  // the rest of this pass is served in the next one
            }
            mevralog("Unix domain socket error: fd=%d ind=%d buffer=\"%s\"", fd, got, header);
        }
    }
}
