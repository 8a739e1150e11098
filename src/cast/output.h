// One place the feed goes: a Snapcast source or an Icecast mount.  The feed
// hands each output its audio and the track changes and never waits for
// one, so a server that stops reading or goes away holds up nothing but
// itself.  There are two kinds: one served by the feed's own loop, whose
// writes never wait (Snapcast's raw PCM wants nothing but copying), and one
// in a thread of its own behind a queue (Icecast's encoding, and libshout's
// writes, which wait).
#pragma once

#include <atomic>
#include <climits>
#include <string>
#include <thread>

#include "cast/feed_queue.h"

class Output {
public:
    explicit Output(std::string name) : name_(std::move(name)) {}
    virtual ~Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    virtual void start() {}
    // True once the output has ended, within timeout_ms.
    virtual bool stop(int) { return true; }

    // Interleaved stereo s16le at 44.1 kHz; never waits.  True when the
    // output had fallen too far behind and its backlog was dropped.
    virtual bool audio(std::string pcm) = 0;
    virtual void track(const TrackInfo& info) = 0;

    // Outputs served by the feed's loop: the descriptor to wait on and for
    // what (-1: none), the time by which service() is wanted anyway, and
    // service() itself, called at every turn of the loop.
    virtual int wait_fd(short&) const { return -1; }
    virtual long due_ms() const { return LONG_MAX; }
    virtual void service(short, long) {}

    const std::string& name() const { return name_; }
    bool connected() const { return connected_; }

protected:
    void say(const std::string& line) const;

    std::string name_;
    std::atomic<bool> connected_{false};
};

class ThreadedOutput : public Output {
public:
    ThreadedOutput(std::string name, int max_behind_ms) : Output(std::move(name)), queue_(max_behind_ms) {}

    void start() override;
    // Asks the thread to end.  One that is stuck in a write to a server that
    // stopped reading is left to the end of the process.
    bool stop(int timeout_ms) override;
    bool audio(std::string pcm) override { return queue_.push_audio(std::move(pcm)); }
    void track(const TrackInfo& info) override { queue_.push_track(info); }

protected:
    // The thread's body: runs until queue_.closed().
    virtual void run() = 0;
    // Waits up to ms, unless the output is being stopped; the audio that
    // comes meanwhile is dropped, since there is nowhere to send it.
    void pause_between_attempts(int ms);

    FeedQueue queue_;

private:
    std::thread thread_;
    std::atomic<bool> ended_{false};
};
