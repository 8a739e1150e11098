// The pages' event streams: every change is serialised once as a
// Server-Sent Event and queued for each open stream.  A stream whose queue
// grows past its limit (a page that stopped reading) is dropped; its page
// reconnects and starts again from a fresh snapshot.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/mirror.h"

class EventHub {
public:
    struct Stream {
        std::deque<std::shared_ptr<const std::string>> queue;
        size_t bytes = 0;
        bool dropped = false;
        std::string address;  // of the page's machine
    };

    // One address may hold max_per_address of the streams: one machine's
    // pages cannot take them all.
    explicit EventHub(size_t max_streams, size_t max_queued_bytes = 4u << 20, size_t max_per_address = 8)
        : max_streams_(max_streams), max_per_address_(max_per_address), max_queued_bytes_(max_queued_bytes) {}

    // A new stream whose first event is `first` (the snapshot), or nullptr
    // when all streams, or all of the address's, are taken.  Call with the
    // mirror locked, so that no change falls between the snapshot and the
    // stream.
    std::shared_ptr<Stream> open(const PageEvent& first, const std::string& address = "");
    void close(const std::shared_ptr<Stream>& s);

    void publish(const PageEvent& e);
    void publish(const std::vector<PageEvent>& events);

    enum class Next { event, idle, closed };
    // The next queued event of s into out, waiting at most timeout_ms.
    Next next(const std::shared_ptr<Stream>& s, std::string& out, int timeout_ms);

    void shutdown();
    size_t stream_count();

    // "id: N\nevent: NAME\ndata: JSON\n\n"
    static std::string format(uint64_t id, const PageEvent& e);

private:
    void push_locked(const std::shared_ptr<const std::string>& text);
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::shared_ptr<Stream>> streams_;
    uint64_t next_id_ = 1;
    size_t max_streams_;
    size_t max_per_address_;
    size_t max_queued_bytes_;
    bool shut_ = false;
};
