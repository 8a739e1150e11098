/*
 * Spreads file jobs over threads. run_parallel hands out indices from a shared counter and returns
 * when all are done, while Conversions starts its threads in the constructor and leaves the caller
 * to collect items with wait_for. finish, also called by the destructor, stops the handing out and
 * joins the threads.
 */
#include "mevractl/import_jobs.h"

#include <chrono>
#include <sched.h>

int available_cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

void run_parallel(size_t count, int jobs, const std::function<void(size_t)>& job)
{
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < count;) job(i);
    };
    std::vector<std::thread> threads;
    // The caller works too, so one thread fewer is started: 8 jobs and 3 files make 2 threads.
    for (int t = 1; t < jobs && static_cast<size_t>(t) < count; ++t) threads.emplace_back(worker);
    worker();
    for (auto& t : threads) t.join();
}

Conversions::Conversions(std::vector<Item> items, int jobs) : items_(std::move(items))
{
    for (int t = 0; t < jobs && static_cast<size_t>(t) < items_.size(); ++t) threads_.emplace_back([this] { work(); });
}

Conversions::~Conversions() { finish(); }

void Conversions::finish()
{
    stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void Conversions::stop() { stopped_ = true; }

void Conversions::work()
{
    for (size_t i; !stopped_ && (i = next_++) < items_.size();) {
        Item& it = items_[i];
        int64_t counted = 0;
        // Turns source frames into output bytes: a source at half TRACK_RATE counts 8 per frame.
        const double bytes_per_frame = 4.0 * TRACK_RATE / std::max(1, it.source.rate);
        std::string error;
        int64_t frames = convert_to_track(it.source, it.out_path, error, [&](int64_t done) {
            int64_t bytes = static_cast<int64_t>(static_cast<double>(done) * bytes_per_frame);
            // done is a running total, so only its growth is added.
            bytes_done_ += bytes - counted;
            counted = bytes;
            return !stopped_.load();
        });
        // The estimate is made good once the file is whole.
        bytes_done_ += track_file_bytes(it.source) - counted;
        {
            // Results are set under the mutex that wait_for holds, so a caller told true sees them
            // complete.
            std::lock_guard<std::mutex> lock(mutex_);
            it.frames = frames;
            it.error = std::move(error);
            it.finished = true;
        }
        ++files_done_;
        finished_.notify_all();
    }
}

bool Conversions::wait_for(size_t i, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return finished_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return items_[i].finished; });
}
