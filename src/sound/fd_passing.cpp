/*
 * Passes an open descriptor between processes as SCM_RIGHTS data beside one dummy byte. The
 * receiver gets a descriptor of its own for the same connection and must close it; send_fd leaves
 * the sender's open.
 */
#include "sound/fd_passing.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

#include "server/log.h"

int send_fd(int sock, int fd)
{
    // A stream socket carries ancillary data only together with at least one byte of real data.
    char data = 0;
    iovec iov{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    if (sendmsg(sock, &msg, MSG_NOSIGNAL) != 1) {
        mevralog("Failed to send fd: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int recv_fd(int sock)
{
    char data;
    iovec iov{&data, 1};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(sock, &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        mevralog("Failed to receive fd: %s", strerror(errno));
        return -1;
    }
    // Zero bytes means end of stream, not an error, so errno holds nothing to log.
    if (n == 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int fd;
            // Copied because CMSG_DATA need not be aligned for an int.
            memcpy(&fd, CMSG_DATA(c), sizeof fd);
            return fd;
        }
    }
    return -1;
}
