// A private PulseAudio server with a null sink for tests that play audio,
// and a recorder of the sink's monitor that shows what was really played.
// The server is started by scripts/pulse-test-server.sh and points this
// process (and the programs it starts) at it through PULSE_SERVER.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

class PulseServer {
public:
    PulseServer() = default;
    ~PulseServer() { stop(); }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts the server and sets PULSE_SERVER; false when it does not come up.
    bool start();
    // The server's two null sinks: "mevra_null", loaded with norewinds=1
    // (the default sink), and "mevra_rewinds", loaded as the sound server
    // loads one of its own.  use_sink makes a sink the one this process and
    // the programs it starts play to (PULSE_SINK) and record from.
    static constexpr const char* norewinds_sink = "mevra_null";
    static constexpr const char* rewinds_sink = "mevra_rewinds";
    static void use_sink(const std::string& sink);
    void stop();
    const std::string& server() const { return server_; }

    // Kills the sound server at once (SIGKILL), as a crash would; true once
    // it is gone.  The same server comes back with start_command().
    bool kill_server();
    // The command line that starts this server again where it was, for a
    // player's PULSEAUDIO_START.
    std::string start_command() const;
    // True when a client can talk to the server now.
    bool answers() const;

private:
    std::string dir_;
    std::string server_;
};

// Records the null sink's monitor (44100 Hz, s16le, stereo, interleaved) into
// a file from start() until stop().
class MonitorRecorder {
public:
    ~MonitorRecorder() { stop(); }

    // Starts recording into path, the monitor of the sink in use, asking
    // for latency_ms (the sound server then mixes in blocks about that
    // long), and returns once audio arrives, so nothing played afterwards
    // is missed.
    bool start(const std::string& path, int latency_ms = 20);
    // Waits (a few seconds at most) until the recording holds samples
    // samples, then stops; returns what was recorded.
    std::vector<int16_t> stop(size_t samples = 0);
    // Waits until extra samples more have been recorded, then stops: what a
    // drained stream played has by then reached the recording.
    std::vector<int16_t> stop_after(size_t extra) { return stop(recorded_bytes() / 2 + extra); }
    size_t recorded_bytes() const;

private:
    std::string path_;
    pid_t pid_ = 0;
};

// Index of the first non-zero sample at or after from; npos when none.
size_t first_sound(const std::vector<int16_t>& samples, size_t from = 0);
