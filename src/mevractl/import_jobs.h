// The work of an import that runs on every core: reading the files' formats
// and tags, and converting them into track files.  mevractl is a client, so
// threads are fine here; each file is one job and the jobs are taken in
// order, so albums finish roughly in the order they are made.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mevractl/audio_file.h"

// The cores this process may run on (what taskset leaves it), at least 1.
int available_cores();

// Runs job(i) for i = 0..count-1 on jobs threads, in order of i.
void run_parallel(size_t count, int jobs, const std::function<void(size_t)>& job);

// Converts sources into track files in the background.
class Conversions {
public:
    struct Item {
        SourceInfo source;
        std::string out_path;
        int64_t frames = -1;  // the result: frames written, -1 failed
        std::string error;
        bool finished = false;
    };

    Conversions(std::vector<Item> items, int jobs);
    ~Conversions();  // stops and waits for the threads
    Conversions(const Conversions&) = delete;
    Conversions& operator=(const Conversions&) = delete;

    // Waits until item i has finished or timeout_ms passed; true when it has.
    bool wait_for(size_t i, int timeout_ms);
    const Item& item(size_t i) const { return items_[i]; }
    // Ends the work: running conversions stop, none more starts.
    void stop();
    // Stops and waits for the threads: every item begun has finished.
    void finish();
    size_t size() const { return items_.size(); }

    // Progress: the output bytes written so far, of all items together.
    int64_t bytes_done() const { return bytes_done_.load(); }
    size_t files_done() const { return files_done_.load(); }

private:
    void work();

    std::vector<Item> items_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stopped_{false};
    std::atomic<int64_t> bytes_done_{0};
    std::atomic<size_t> files_done_{0};
    std::mutex mutex_;
    std::condition_variable finished_;
    std::vector<std::thread> threads_;
};
