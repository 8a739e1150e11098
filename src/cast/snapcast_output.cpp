/*
 * Queues PCM blocks and writes them to a TCP socket or a FIFO as fast as it takes them. The feed's
 * loop asks wait_fd and due_ms what to wait for and then calls service, which moves the state from
 * closed, through connecting for a TCP source that does not connect at once, to open. audio
 * appends a block and flushes; a write error goes through lost back to closed, and a new attempt
 * follows a second later. pending_, offset_ and pending_bytes_ describe one backlog and must
 * change together.
 */
#include "cast/snapcast_output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cast/audio_format.h"
#include "server/clock.h"

// At 44100 frames a second and 4 bytes a frame, 2000 ms gives 88200 frames or 352800 bytes. The
// frame size is multiplied in last, so the limit is a whole number of frames.
SnapcastOutput::SnapcastOutput(const CastSettings& settings)
    : Output("snapcast"), tcp_(settings.snapcast_tcp), pipe_(settings.snapcast_pipe),
      max_bytes_(static_cast<int64_t>(settings.max_behind_ms) * cast_rate / 1000 * cast_bytes_per_frame)
{
}

SnapcastOutput::~SnapcastOutput()
{
    if (fd_ >= 0) close(fd_);
}

std::string SnapcastOutput::target() const { return tcp_.set() ? "tcp://" + tcp_.text() : pipe_; }

void SnapcastOutput::begin_open(long now)
{
    if (tcp_.set()) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (int rc = getaddrinfo(tcp_.host.c_str(), std::to_string(tcp_.port).c_str(), &hints, &found); rc != 0)
            return failed(gai_strerror(rc), now);
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int buffer = socket_buffer;
        if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        int rc = fd_ < 0 ? -1 : connect(fd_, found->ai_addr, found->ai_addrlen);
        // Saved at once, because freeaddrinfo may change errno.
        int error = errno;
        freeaddrinfo(found);
        if (rc == 0) return opened();
        if (error == EINPROGRESS) {
            state_ = State::connecting;
            next_attempt_ms_ = now + 2000;  // the connect's own bound
            return;
        }
        return failed(strerror(error), now);
    }
    // Read and write: the open never waits for snapserver, and the FIFO
    // always has a writer, so snapserver, which reopens it at every end of
    // file, never meets one.  What it does not read waits in the pipe's
    // buffer (small, set below) and then here, as with a socket.
    fd_ = open(pipe_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return failed(strerror(errno), now);
    struct stat st;
    // A regular file at this path would take every write and keep growing, so anything but a FIFO
    // is refused; failed closes the descriptor.
    if (fstat(fd_, &st) != 0 || !S_ISFIFO(st.st_mode)) return failed("not a FIFO", now);
    fcntl(fd_, F_SETPIPE_SZ, socket_buffer);
    opened();
}

void SnapcastOutput::opened()
{
    state_ = State::open;
    connected_ = true;
    // Lets the next failure to connect be logged again; failed logs just the first of a series.
    told_ = false;
    say("feeding " + target());
}

void SnapcastOutput::failed(const std::string& why, long now)
{
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    state_ = State::closed;
    next_attempt_ms_ = now + 1000;
    if (!told_) say("cannot reach " + target() + " (" + why + "), trying again");
    told_ = true;
}

void SnapcastOutput::lost(const std::string& why)
{
    say("lost the source: " + why);
    close(fd_);
    fd_ = -1;
    state_ = State::closed;
    connected_ = false;
    // A new connection starts at a block, not in the middle of a frame.
    pending_.clear();
    offset_ = 0;
    pending_bytes_ = 0;
    // The clock is read here because flush, also called from audio, has no time to pass on.
    next_attempt_ms_ = monotonic_ms() + 1000;
}

// Returns true when backlog was dropped to make room. If A is partly written, B and C wait and D
// would exceed the limit, B and C go while the rest of A and then D are sent.
bool SnapcastOutput::audio(std::string pcm)
{
    if (state_ != State::open) return false;  // nowhere to send it: it goes
    bool dropped = false;
    if (pending_bytes_ + static_cast<int64_t>(pcm.size()) > max_bytes_) {
        // The block being written is finished, so that the source stays in
        // step with its frames; the rest of the backlog goes.
        while (pending_.size() > (offset_ > 0 ? 1u : 0u)) {
            pending_bytes_ -= static_cast<int64_t>(pending_.back().size());
            pending_.pop_back();
        }
        if (offset_ == 0) pending_bytes_ = 0;
        dropped = true;
    }
    pending_bytes_ += static_cast<int64_t>(pcm.size());
    pending_.push_back(std::move(pcm));
    flush();
    return dropped;
}

void SnapcastOutput::flush()
{
    while (state_ == State::open && !pending_.empty()) {
        const std::string& front = pending_.front();
        // MSG_NOSIGNAL turns a write to a closed connection into an error for lost, where SIGPIPE
        // would by default end the process.
        ssize_t n = tcp_.set() ? send(fd_, front.data() + offset_, front.size() - offset_, MSG_NOSIGNAL | MSG_DONTWAIT)
                               : write(fd_, front.data() + offset_, front.size() - offset_);
        if (n < 0 && errno == EINTR) continue;
        // The rest stays queued, and wait_fd then asks for POLLOUT.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return lost(n < 0 ? strerror(errno) : "closed");
        offset_ += static_cast<size_t>(n);
        if (offset_ < front.size()) continue;
        // A block counts in full until its last byte is written, so the same size is taken off as
        // audio added.
        pending_bytes_ -= static_cast<int64_t>(front.size());
        pending_.pop_front();
        offset_ = 0;
    }
}

int SnapcastOutput::wait_fd(short& events) const
{
    // An open source with nothing queued is not polled, so its loss shows at the next write.
    // events is set only when a descriptor is returned.
    if (state_ == State::connecting || (state_ == State::open && !pending_.empty())) {
        events = POLLOUT;
        return fd_;
    }
    return -1;
}

// While open there is no deadline; otherwise it is the next attempt or the end of the connect's
// time.
long SnapcastOutput::due_ms() const { return state_ == State::open ? LONG_MAX : next_attempt_ms_; }

void SnapcastOutput::service(short revents, long now)
{
    switch (state_) {
    case State::closed:
        if (now >= next_attempt_ms_) begin_open(now);
        break;
    case State::connecting:
        if (revents) {
            int error = 0;
            socklen_t len = sizeof error;
            // A non-blocking connect leaves its result in SO_ERROR, where 0 means connected.
            getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error == 0) opened();
            else failed(strerror(error), now);
        } else if (now >= next_attempt_ms_) {
            failed(strerror(ETIMEDOUT), now);
        }
        break;
    case State::open:
        if (revents) flush();
        break;
    }
}
