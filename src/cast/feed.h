// The feed: the audio the server plays, taken from the server's stream
// (one AUDIO registration on a connection of its own) and handed to every
// output, with the track changes from a ServerWatch between the blocks.  It
// never waits for an output, so it always reads the server in time: the
// server's player waits for a listener that does not read, and with it the
// house.  While the server's stream is quiet (paused, stopped, between
// tracks) it hands out silence in real time, so that Icecast keeps its
// source and players keep their streams.
//
// The stream is taken every feed_interval_ms, all that has come at once,
// rather than block by block: the feed and its outputs wake five times a
// second instead of ten, with half the system calls, for a fifth of a
// second of delay that Snapcast's buffer and a listener's dwarf.  A track
// change wakes the feed at once, and the audio before it goes out first.
#pragma once

#include <atomic>
#include <poll.h>
#include <memory>
#include <vector>

#include "cast/audio_link.h"
#include "cast/output.h"
#include "cast/server_watch.h"
#include "cast/settings.h"

constexpr long feed_interval_ms = 200;

class Feed {
public:
    Feed(const CastSettings& settings, std::vector<Output*> outputs);
    // Runs until stop is set.
    void run(const std::atomic<bool>& stop);

private:
    bool ensure_audio();
    void take_audio();
    void fill_silence(long now_ms);
    void to_outputs();

    CastSettings settings_;
    std::vector<Output*> outputs_;
    ServerWatch watch_;
    AudioLink audio_;
    std::string batch_;  // audio gathered for the outputs, as the outputs take it
    std::vector<pollfd> fds_;     // what the loop waits on, kept from turn to turn
    long next_audio_attempt_ms_ = 0;
    long last_audio_ms_ = 0;
    long silence_due_ms_ = 0;
};
