// The feed into a Snapcast server's stream source, as the raw PCM the
// source is configured for (sampleformat=44100:16:2): a tcp source in server
// mode (we connect to it) or a pipe source (we open its FIFO).  The titles
// reach Snapcast through the control script (snapcast_control.h), not here.
#pragma once

#include "cast/output.h"
#include "cast/settings.h"

class SnapcastOutput : public Output {
public:
    explicit SnapcastOutput(const CastSettings& settings);
    ~SnapcastOutput() override;

    // What the kernel holds for Snapcast beyond our own queue: small, so
    // that a server that stalls and comes back is late by little.
    static constexpr int socket_buffer = 64 * 1024;

private:
    void run() override;
    bool open_target();
    bool write_all(const std::string& bytes);
    void close_target();

    HostPort tcp_;
    std::string pipe_;
    int fd_ = -1;
    std::string last_error_;
};
