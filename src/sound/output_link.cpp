#include "sound/output_link.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "server/log.h"

SocketPair out_sock;

namespace {

// What the kernel holds between a player and the output beyond the output's
// own queue: a few blocks, so that a track's end is told when it is near.
constexpr int player_send_buffer = 10 * 1024;  // the kernel doubles it: one block

}  // namespace

bool open_output_link()
{
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, out_sock) != 0) {
        mevralog("output socketpair creation failed - %s", strerror(errno));
        return false;
    }
    int size = player_send_buffer;
    setsockopt(out_sock[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return true;
}

bool send_output_packet(int sock, const OutputPacket& p)
{
    size_t n = output_packet_header + static_cast<size_t>(p.frames) * bytes_per_frame;
    for (;;) {
        ssize_t w = send(sock, &p, n, MSG_NOSIGNAL);
        if (w == static_cast<ssize_t>(n)) return true;
        if (w < 0 && errno == EINTR) continue;
        return false;
    }
}

bool receive_output_packet(int sock, OutputPacket& p, int wait_ms)
{
    for (;;) {
        if (wait_ms > 0) {
            pollfd pf{sock, POLLIN, 0};
            int r = poll(&pf, 1, wait_ms);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
        }
        ssize_t n = recv(sock, &p, sizeof p, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < static_cast<ssize_t>(output_packet_header)) return false;
        p.frames = static_cast<int32_t>((static_cast<size_t>(n) - output_packet_header) / bytes_per_frame);
        return true;
    }
}
