// One place the feed goes: a Snapcast source or an Icecast mount.  Each
// runs in a thread of its own behind its own queue, so a server that stops
// reading or goes away holds up nothing but itself.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "cast/feed_queue.h"

class Output {
public:
    Output(std::string name, int max_behind_ms) : name_(std::move(name)), queue_(max_behind_ms) {}
    virtual ~Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void start();
    // Asks the thread to end; true once it has, within timeout_ms.  One that
    // is stuck in a write to a server that stopped reading is left to the
    // end of the process.
    bool stop(int timeout_ms);

    FeedQueue& queue() { return queue_; }
    const std::string& name() const { return name_; }
    bool connected() const { return connected_; }

protected:
    // The thread's body: runs until queue().closed().
    virtual void run() = 0;
    // Waits up to ms, unless the output is being stopped; the audio that
    // comes meanwhile is dropped, since there is nowhere to send it.
    void pause_between_attempts(int ms);
    void say(const std::string& line) const;

    std::string name_;
    FeedQueue queue_;
    std::atomic<bool> connected_{false};

private:
    std::thread thread_;
    std::atomic<bool> ended_{false};
};
