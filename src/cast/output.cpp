/*
 * Starts, paces and ends an output's thread. Closing the queue is the only stop signal, so run()
 * has to check for it; ended_ lets stop() wait with a deadline, which join() cannot.
 */
#include "cast/output.h"

#include <chrono>
#include <cstdio>

#include "server/clock.h"

void ThreadedOutput::start()
{
    thread_ = std::thread([this] {
        run();
        ended_ = true;
    });
}

bool ThreadedOutput::stop(int timeout_ms)
{
    queue_.close();
    long deadline = monotonic_ms() + timeout_ms;
    while (!ended_ && monotonic_ms() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended_) {
        // The thread may still use this object afterwards, so it must not be destroyed.
        thread_.detach();
        return false;
    }
    thread_.join();
    return true;
}

void ThreadedOutput::pause_between_attempts(int ms)
{
    long deadline = monotonic_ms() + ms;
    while (!queue_.closed() && monotonic_ms() < deadline) {
        queue_.discard_audio();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    queue_.discard_audio();
}

void Output::say(const std::string& line) const
{
    fprintf(stderr, "mevra-cast: %s: %s\n", name_.c_str(), line.c_str());
}
