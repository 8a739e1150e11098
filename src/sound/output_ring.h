// The output's queue of music: the frames the players have sent and not yet
// written to the stream, cut into the tracks they belong to.  Frames leave
// it in order; a track's end is known once its player says so.
#pragma once

#include <cstdint>

#include "sound/output_link.h"

struct OutputSegment {
    int32_t serial;     // the player's pid
    int32_t album_no, track_no;
    float fade_floor;
    int32_t widened;
    int64_t frames;     // frames of it in the queue
    bool ended;         // its player has sent its end
    bool handed_over;   // its player has been told its end is near
    bool stopped;       // faded out or skipped: whatever else comes of it goes
};

class OutputRing {
public:
    static constexpr int64_t capacity = 44100 * 6;  // frames
    static constexpr int max_segments = 32;

    int64_t fill() const { return tail_ - head_; }
    int64_t room() const { return capacity - fill(); }

    // A block or an end from a player.  A block of a new player ends the
    // track before it: that player is gone.
    void add(const OutputPacket& p);

    int segments() const { return count_; }
    OutputSegment& segment(int k) { return segs_[(first_ + k) % max_segments]; }
    // The frames queued up to the end of segment k.
    int64_t frames_through(int k) const;
    // The segment of serial, or -1.
    int find(int32_t serial) const;

    // Up to n frames of the first segment (not past the ring's wrap); the
    // number given.
    int64_t peek(const int16_t*& frames, int64_t n) const;
    // The first n frames go.
    void consume(int64_t n);
    // Every frame of the first segment goes.
    void drop_first_frames();
    // The first segment, empty and ended, goes.
    void pop_first();
    // The last n frames of the last segment go.
    void drop_tail(int64_t n);

private:
    void append(const int16_t* samples, int64_t frames);

    int16_t data_[2 * capacity];
    int64_t head_ = 0, tail_ = 0;
    OutputSegment segs_[max_segments];
    int first_ = 0, count_ = 0;
};
