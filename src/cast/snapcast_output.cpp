#include "cast/snapcast_output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A connect bounded in time: the Snapcast host may be down or unreachable.
int connect_within(const HostPort& to, int timeout_ms, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(to.host.c_str(), std::to_string(to.port).c_str(), &hints, &found); rc != 0) {
        error = gai_strerror(rc);
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int rc = fd < 0 ? -1 : connect(fd, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int soerr = ETIMEDOUT;
        socklen_t len = sizeof soerr;
        if (poll(&p, 1, timeout_ms) == 1) getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        errno = soerr;
        rc = soerr == 0 ? 0 : -1;
    }
    if (rc != 0) {
        error = strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

SnapcastOutput::SnapcastOutput(const CastSettings& settings)
    : Output("snapcast", settings.max_behind_ms), tcp_(settings.snapcast_tcp), pipe_(settings.snapcast_pipe)
{
}

SnapcastOutput::~SnapcastOutput() { close_target(); }

void SnapcastOutput::close_target()
{
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    connected_ = false;
}

bool SnapcastOutput::open_target()
{
    std::string error;
    if (tcp_.set()) {
        fd_ = connect_within(tcp_, 2000, error);
        if (fd_ >= 0) {
            int size = socket_buffer;
            setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
    } else {
        // Read and write: the open never waits for snapserver, and the
        // FIFO always has a writer, so snapserver, which reopens it at every
        // end of file, never sees one between two tracks.  What it does not
        // read waits in the pipe's buffer (small, set below) and then in
        // our queue, like a socket's.
        fd_ = open(pipe_.c_str(), O_RDWR | O_CLOEXEC);
        struct stat st;
        if (fd_ < 0) {
            error = strerror(errno);
        } else if (fstat(fd_, &st) != 0 || !S_ISFIFO(st.st_mode)) {
            error = "not a FIFO";
            close(fd_);
            fd_ = -1;
        } else {
            fcntl(fd_, F_SETPIPE_SZ, socket_buffer);
        }
    }
    if (fd_ < 0) {
        last_error_ = error;
        return false;
    }
    connected_ = true;
    say("feeding " + (tcp_.set() ? "tcp://" + tcp_.text() : pipe_));
    return true;
}

bool SnapcastOutput::write_all(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void SnapcastOutput::run()
{
    bool told = false;
    while (!queue_.closed()) {
        if (fd_ < 0 && !open_target()) {
            if (!told) say("cannot reach " + (tcp_.set() ? "tcp://" + tcp_.text() : pipe_) + " (" + last_error_ +
                           "), trying again");
            told = true;
            pause_between_attempts(1000);
            continue;
        }
        told = false;
        FeedItem item;
        if (!queue_.pop(item, 1000) || item.kind != FeedItem::Kind::audio) continue;
        if (!write_all(item.pcm)) {
            say(std::string("lost the source: ") + strerror(errno));
            close_target();
        }
    }
}
