/*
 * Draws and erases a one-line progress bar on stderr, estimating the time left from the share of
 * bytes done and the time since construction.
 */
#include "mevractl/import_progress.h"

#include <algorithm>
#include <cstdio>

#include "client/albums.h"

// The total is at least 1, so update never divides by zero.
ImportProgress::ImportProgress(bool shown, size_t files, int64_t bytes)
    : shown_(shown), files_(files), bytes_(std::max<int64_t>(bytes, 1)), start_(std::chrono::steady_clock::now())
{
}

void ImportProgress::update(size_t files_done, int64_t bytes_done)
{
    if (!shown_) return;
    double fraction = std::min(1.0, static_cast<double>(bytes_done) / static_cast<double>(bytes_));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string left = "--:--";
    // A guess made too early would jump about, so the dashes stay until 1 percent and one second
    // have passed. A quarter done after 60 s gives 60 * 0.75 / 0.25 = 180 s.
    if (fraction > 0.01 && elapsed > 1.0)
        left = format_duration(static_cast<long>(elapsed * (1.0 - fraction) / fraction + 0.5));
    int filled = static_cast<int>(fraction * 30);
    fprintf(stderr, "\r[%s%s] %3d%%  %zu/%zu files  %lld/%lld MB  %s left \033[K",
            std::string(static_cast<size_t>(filled), '#').c_str(),
            std::string(static_cast<size_t>(30 - filled), ' ').c_str(), static_cast<int>(fraction * 100),
            files_done, files_, static_cast<long long>(bytes_done >> 20), static_cast<long long>(bytes_ >> 20),
            left.c_str());
    fflush(stderr);
    drawn_ = true;
}

void ImportProgress::clear()
{
    if (!shown_ || !drawn_) return;
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
    drawn_ = false;
}
