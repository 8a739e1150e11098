// The CDDB client's reading of a freedb server's answers: a server on
// loopback greets, then answers each line the client sends with the next
// piece of the input (pieces cut at NUL bytes) and closes once they run
// out: the answers to "proto", the query (none, one or a list of matches)
// and every "cddb read" of a match, whose entries land in Local/freedbfileN.
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "catalogue/album.h"
#include "cd/cd_info.h"
#include "cd/freedb.h"
#include "fuzz_dir.h"
#include "server/startup.h"

namespace {

int listener = -1;

int listen_once()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        abort();
    char cfg[64];
    int n = snprintf(cfg, sizeof cfg, "FREEDB_PORT %d\n", ntohs(addr.sin_port));
    fuzz::write_file("mevra.cfg", reinterpret_cast<const uint8_t*>(cfg), static_cast<size_t>(n));
    return fd;
}

// Waits for one line of the client's; false when it has gone.  A client
// that still waits for the rest of an answer sends nothing: after a short
// while the next piece goes anyway.
bool client_line(int fd)
{
    char c;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, 5);
        if (ready == 0) return true;
        if (ready < 0 || read(fd, &c, 1) != 1) return false;
        if (c == '\n') return true;
    }
}

void serve(const uint8_t* data, size_t size)
{
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    static const char greeting[] = "201 fuzz CDDBP server ready\r\n";
    send(fd, greeting, sizeof greeting - 1, MSG_NOSIGNAL);
    size_t at = 0;
    while (at < size && client_line(fd)) {
        const uint8_t* end = static_cast<const uint8_t*>(memchr(data + at, 0, size - at));
        size_t n = (end ? static_cast<size_t>(end - data) : size) - at;
        if (n && send(fd, data + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
        at += n + 1;
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enter_work_dir();
    if (listener < 0) {
        listener = listen_once();
        snprintf(freedb_host, sizeof freedb_host, "127.0.0.1");
        snprintf(freedb_hello, sizeof freedb_hello, "cddb hello fuzz host mevra 1.0");
        // The disc in the drive: album 0 with three tracks.
        Album& a = album[0];
        memset(&a, 0, sizeof a);
        for (int i = 0; i <= 3; ++i) {
            snprintf(a.entries[i].title, sizeof a.entries[i].title, "Track %d", i);
            snprintf(a.entries[i].duration, sizeof a.entries[i].duration, i ? "03:00" : "09:00");
        }
        a.track_count = 3;
        a.in_use = 1;
    }
    CdInfo info{};
    info.disc_id = 0x2a0b5e03;
    info.track_count = 3;
    std::thread server(serve, data, size);
    int result = freedb(info);
    server.join();
    if (result > 100 || result < -16) abort();
    return 0;
}
