/*
 * Hands page events to any number of open streams, each with its own queue. publish() formats an
 * event once and appends the shared text to the queues, and next(), called for one stream, waits
 * and drains that stream's queue. One mutex guards the queues, the stream list and the id counter,
 * and one condition wakes the waiters.
 */
#include "web/event_hub.h"

#include <algorithm>
#include <chrono>

std::string EventHub::format(uint64_t id, const PageEvent& e)
{
    // The data is one line: JSON from dump_json never holds a raw line feed.
    return "id: " + std::to_string(id) + "\nevent: " + e.name + "\ndata: " +
           dump_json(e.data) + "\n\n";
}

std::shared_ptr<EventHub::Stream> EventHub::open(const PageEvent& first, const std::string& address)
{
    std::lock_guard lock(mutex_);
    if (shut_ || streams_.size() >= max_streams_) return nullptr;
    auto same = [&](const std::shared_ptr<Stream>& s) { return s->address == address; };
    if (static_cast<size_t>(std::count_if(streams_.begin(), streams_.end(), same)) >= max_per_address_)
        return nullptr;
    auto s = std::make_shared<Stream>();
    s->address = address;
    // The first event takes its id from the common counter, so the other streams see a gap there.
    // The retry line asks the browser to wait 1000 ms before it reconnects.
    auto text = std::make_shared<const std::string>("retry: 1000\n" + format(next_id_++, first));
    s->queue.push_back(text);
    s->bytes = text->size();
    streams_.push_back(s);
    return s;
}

void EventHub::close(const std::shared_ptr<Stream>& s)
{
    std::lock_guard lock(mutex_);
    std::erase(streams_, s);
}

// The caller holds mutex_. A reader too slow for its queue is dropped rather than sent a stream
// with events missing: at a limit of 100 bytes, 90 queued and 20 more drop it, while 10 more still
// fit. It counts towards the limits in open() until close() removes it.
void EventHub::push_locked(const std::shared_ptr<const std::string>& text)
{
    for (auto& s : streams_) {
        if (s->dropped) continue;
        if (s->bytes + text->size() > max_queued_bytes_) {
            s->dropped = true;
            s->queue.clear();
            s->bytes = 0;
            continue;
        }
        s->queue.push_back(text);
        s->bytes += text->size();
    }
}

void EventHub::publish(const PageEvent& e)
{
    std::lock_guard lock(mutex_);
    push_locked(std::make_shared<const std::string>(format(next_id_++, e)));
    ready_.notify_all();
}

void EventHub::publish(const std::vector<PageEvent>& events)
{
    if (events.empty()) return;
    // One lock for the whole batch keeps its ids consecutive and other events out of its middle.
    std::lock_guard lock(mutex_);
    for (const PageEvent& e : events) push_locked(std::make_shared<const std::string>(format(next_id_++, e)));
    ready_.notify_all();
}

EventHub::Next EventHub::next(const std::shared_ptr<Stream>& s, std::string& out, int timeout_ms)
{
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return shut_ || s->dropped || !s->queue.empty(); });
    // Closing comes before queued text, which is then not delivered. out is left as it was unless
    // event is returned.
    if (shut_ || s->dropped) return Next::closed;
    if (s->queue.empty()) return Next::idle;
    // Everything queued goes out in one write.
    out.clear();
    for (const auto& t : s->queue) out += *t;
    s->queue.clear();
    s->bytes = 0;
    return Next::event;
}

void EventHub::shutdown()
{
    std::lock_guard lock(mutex_);
    shut_ = true;
    // Every waiter must wake, as each returns closed by itself; open() refuses new streams from
    // here on.
    ready_.notify_all();
}

size_t EventHub::stream_count()
{
    std::lock_guard lock(mutex_);
    return streams_.size();
}
