/*
 * A bounded hand-over from the feed to one output's thread, its state guarded by mutex_. The bound
 * counts audio frames only, tallied in queued_frames_ as blocks come and go, so track changes
 * never overflow it and survive a drop. Once closed, pushes are ignored and pop() fails even with
 * items left.
 */
#include "cast/feed_queue.h"

#include <chrono>

#include "cast/audio_format.h"

// A bound of 2000 ms gives 88200 frames.
FeedQueue::FeedQueue(int max_behind_ms)
    : max_frames_(static_cast<int64_t>(max_behind_ms) * cast_rate / 1000)
{
}

bool FeedQueue::push_audio(std::string pcm)
{
    int64_t frames = static_cast<int64_t>(pcm.size() / 4);
    if (frames <= 0) return false;
    FeedItem item;
    item.pcm = std::move(pcm);
    bool dropped, was_empty;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        // The new block is kept even if it alone exceeds the bound. With 44100 allowed, 40000
        // queued and 8820 arriving, the 40000 go and 8820 remain.
        dropped = queued_frames_ + frames > max_frames_;
        if (dropped) {
            std::erase_if(items_, [](const FeedItem& i) { return i.kind == FeedItem::Kind::audio; });
            queued_frames_ = 0;
            ++overflows_;
        }
        was_empty = items_.empty();
        items_.push_back(std::move(item));
        queued_frames_ += frames;
    }
    // Only an empty queue has a reader waiting on it; woken outside the
    // lock, it does not wake only to wait for the lock.
    if (was_empty) ready_.notify_one();
    return dropped;
}

void FeedQueue::push_track(const TrackInfo& info)
{
    FeedItem item;
    item.kind = FeedItem::Kind::track;
    item.info = info;
    bool was_empty;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        was_empty = items_.empty();
        items_.push_back(std::move(item));
    }
    if (was_empty) ready_.notify_one();
}

bool FeedQueue::pop(FeedItem& out, int timeout_ms)
{
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting too, so an item pushed earlier is taken at once, and
    // a spurious wake-up waits on.
    ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return closed_ || !items_.empty(); });
    if (closed_ || items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    if (out.kind == FeedItem::Kind::audio) queued_frames_ -= out.frames();
    return true;
}

void FeedQueue::discard_audio()
{
    std::lock_guard lock(mutex_);
    std::erase_if(items_, [](const FeedItem& i) { return i.kind == FeedItem::Kind::audio; });
    queued_frames_ = 0;
}

void FeedQueue::close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Spares a waiting pop() the rest of its timeout.
    ready_.notify_all();
}

bool FeedQueue::closed()
{
    std::lock_guard lock(mutex_);
    return closed_;
}

uint64_t FeedQueue::overflows() const
{
    std::lock_guard lock(mutex_);
    return overflows_;
}

int64_t FeedQueue::queued_frames()
{
    std::lock_guard lock(mutex_);
    return queued_frames_;
}
