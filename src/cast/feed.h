// The feed: the audio the server plays, taken from the server's stream
// (one AUDIO registration on a connection of its own) and handed to every
// output, with the track changes from a ServerWatch between the blocks.  It
// always reads the server at once, whatever the outputs do: the server's
// player waits for a listener that does not read, and with it the house.
// While the server's stream is quiet (paused, stopped, between tracks) it
// hands out silence in real time, so that Icecast keeps its source and
// players keep their streams.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "cast/output.h"
#include "cast/server_watch.h"
#include "cast/settings.h"
#include "client/connection.h"

class Feed {
public:
    Feed(const CastSettings& settings, std::vector<Output*> outputs);
    // Runs until stop is set.
    void run(const std::atomic<bool>& stop);

private:
    bool ensure_audio();
    void audio_readable(bool socket_ready);
    void fill_silence(long now_ms);
    void to_outputs(const int16_t* pcm, int frames);

    CastSettings settings_;
    std::vector<Output*> outputs_;
    ServerWatch watch_;
    Connection audio_;
    long next_audio_attempt_ms_ = 0;
    long last_audio_ms_ = 0;
    long silence_due_ms_ = 0;
    std::unique_ptr<Message> msg_;
};
