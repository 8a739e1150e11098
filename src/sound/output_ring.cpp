/*
 * Keeps the queued music in a circular sample buffer and its tracks in a circular table of
 * segments. head_ and tail_ count frames and are reduced modulo capacity only to index data_, so
 * tail_ - head_ is the fill even across the wrap. add() puts frames in at the tail, peek()
 * followed by consume() takes them from the first segment. The segments' frame counts together
 * equal the fill, so what moves head_ or tail_ also adjusts a segment.
 */
#include "sound/output_ring.h"

#include <algorithm>
#include <cstring>

void OutputRing::append(const int16_t* samples, int64_t frames)
{
    // Runs twice when the block crosses the buffer's end: with 600 frames left before the wrap,
    // 4410 frames go in as 600 and then 3810 from index 0.
    for (int64_t done = 0; done < frames;) {
        int64_t at = (tail_ + done) % capacity;
        int64_t n = std::min(frames - done, capacity - at);
        memcpy(data_ + 2 * at, samples + 2 * done, static_cast<size_t>(n) * bytes_per_frame);
        done += n;
    }
    tail_ += frames;
}

void OutputRing::add(const OutputPacket& p)
{
    int k = count_ - 1;
    OutputSegment* last = k >= 0 ? &segment(k) : nullptr;
    if (!last || last->serial != p.serial) {
        if (last) last->ended = true;
        if (count_ == max_segments) return;  // never: a track's end is waited for before the next
        segs_[(first_ + count_) % max_segments] =
            OutputSegment{p.serial, p.album_no, p.track_no, p.fade_floor, p.widened, 0, false, false, false};
        ++count_;
        last = &segment(count_ - 1);
    }
    if (p.kind == OUT_END) {
        last->ended = true;
        return;
    }
    // A block cut to the room left loses its remaining frames; the sender is not told.
    if (last->ended || last->stopped) return;
    int64_t frames = std::min<int64_t>(p.frames, room());
    append(p.samples, frames);
    last->frames += frames;
}

int64_t OutputRing::frames_through(int k) const
{
    int64_t n = 0;
    for (int i = 0; i <= k; ++i) n += segs_[(first_ + i) % max_segments].frames;
    return n;
}

int OutputRing::find(int32_t serial) const
{
    for (int i = 0; i < count_; ++i)
        if (segs_[(first_ + i) % max_segments].serial == serial) return i;
    return -1;
}

int64_t OutputRing::peek(const int16_t*& frames, int64_t n) const
{
    // With no segment, the caller's frames pointer is left unset.
    if (count_ == 0) return 0;
    n = std::min(n, segs_[first_].frames);
    int64_t at = head_ % capacity;
    n = std::min(n, capacity - at);
    frames = data_ + 2 * at;
    return n;
}

void OutputRing::consume(int64_t n)
{
    head_ += n;
    segs_[first_].frames -= n;
}

void OutputRing::drop_first_frames()
{
    if (count_ > 0) consume(segs_[first_].frames);
}

void OutputRing::pop_first()
{
    if (count_ == 0) return;
    // head_ stays put, so frames still counted in this segment would remain in the fill with no
    // owner.
    first_ = (first_ + 1) % max_segments;
    --count_;
}

void OutputRing::drop_tail(int64_t n)
{
    if (count_ == 0) return;
    OutputSegment& last = segs_[(first_ + count_ - 1) % max_segments];
    // Going past the last segment would take frames the one before it still counts.
    n = std::min(n, last.frames);
    last.frames -= n;
    tail_ -= n;
}
