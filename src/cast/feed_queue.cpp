#include "cast/feed_queue.h"

#include <chrono>

#include "cast/audio_format.h"

FeedQueue::FeedQueue(int max_behind_ms)
    : max_frames_(static_cast<int64_t>(max_behind_ms) * cast_rate / 1000)
{
}

bool FeedQueue::push_audio(const int16_t* pcm, int frames)
{
    if (frames <= 0) return false;
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    bool dropped = queued_frames_ + frames > max_frames_;
    if (dropped) {
        std::erase_if(items_, [](const FeedItem& i) { return i.kind == FeedItem::Kind::audio; });
        queued_frames_ = 0;
        ++overflows_;
    }
    FeedItem item;
    item.pcm.assign(reinterpret_cast<const char*>(pcm), static_cast<size_t>(frames) * 4);
    items_.push_back(std::move(item));
    queued_frames_ += frames;
    ready_.notify_one();
    return dropped;
}

void FeedQueue::push_track(const TrackInfo& info)
{
    std::lock_guard lock(mutex_);
    if (closed_) return;
    FeedItem item;
    item.kind = FeedItem::Kind::track;
    item.info = info;
    items_.push_back(std::move(item));
    ready_.notify_one();
}

bool FeedQueue::pop(FeedItem& out, int timeout_ms)
{
    std::unique_lock lock(mutex_);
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
