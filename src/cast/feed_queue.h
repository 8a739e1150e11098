// What the feed hands one output: audio blocks and track changes, in order,
// in a queue that never makes the feed wait.  An output that falls behind by
// more than its bound loses its whole backlog at once, so that once it runs
// again it is live, not a stretch of the past late.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "cast/track_info.h"

struct FeedItem {
    enum class Kind { audio, track } kind = Kind::audio;
    std::string pcm;    // interleaved stereo s16le at 44.1 kHz
    TrackInfo info;     // for a track change
    int64_t frames() const { return static_cast<int64_t>(pcm.size() / 4); }
};

class FeedQueue {
public:
    explicit FeedQueue(int max_behind_ms);

    // Interleaved stereo s16le; true when the backlog was dropped to make room.
    bool push_audio(std::string pcm);
    bool push_audio(const int16_t* pcm, int frames)
    {
        return push_audio(std::string(reinterpret_cast<const char*>(pcm), static_cast<size_t>(frames) * 4));
    }
    void push_track(const TrackInfo& info);
    // The next item, waiting at most timeout_ms; false when none came or
    // the queue was closed.
    bool pop(FeedItem& out, int timeout_ms);
    // Drops the audio waiting (an output that cannot deliver it now); track
    // changes stay, so the next connection starts with the right title.
    void discard_audio();
    void close();
    bool closed();

    uint64_t overflows() const;   // backlogs dropped
    int64_t queued_frames();

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<FeedItem> items_;
    int64_t queued_frames_ = 0;
    int64_t max_frames_;
    uint64_t overflows_ = 0;
    bool closed_ = false;
};
