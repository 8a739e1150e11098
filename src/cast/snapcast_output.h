// The feed into a Snapcast server's stream source, as the raw PCM the
// source is configured for (sampleformat=44100:16:2): a tcp source in server
// mode (we connect to it) or a pipe source (we open its FIFO).  Served by
// the feed's loop with writes that never wait; what the source does not take
// waits here, up to MAX_BEHIND_MS.  The titles reach Snapcast through the
// control script (snapcast_control.h), not here.
#pragma once

#include <deque>

#include "cast/output.h"
#include "cast/settings.h"

class SnapcastOutput : public Output {
public:
    explicit SnapcastOutput(const CastSettings& settings);
    ~SnapcastOutput() override;

    // What the kernel holds for Snapcast beyond our own backlog: small, so
    // that a server that stalls and comes back is late by little.
    static constexpr int socket_buffer = 64 * 1024;

    bool audio(std::string pcm) override;
    void track(const TrackInfo&) override {}
    int wait_fd(short& events) const override;
    long due_ms() const override;
    void service(short revents, long now_ms) override;

private:
    enum class State { closed, connecting, open };
    void begin_open(long now_ms);
    void opened();
    void failed(const std::string& why, long now_ms);
    void flush();
    void lost(const std::string& why);
    std::string target() const;

    HostPort tcp_;
    std::string pipe_;
    int64_t max_bytes_;
    State state_ = State::closed;
    int fd_ = -1;
    long next_attempt_ms_ = 0;
    bool told_ = false;
    std::deque<std::string> pending_;  // blocks not yet written; the first from offset_ on
    size_t offset_ = 0;
    int64_t pending_bytes_ = 0;
};
