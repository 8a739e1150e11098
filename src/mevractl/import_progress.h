// The progress of a whole import: one bar on a terminal (files, bytes,
// time left), redrawn in place; nothing elsewhere, where the line printed
// for each album made tells how far it got.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class ImportProgress {
public:
    ImportProgress(bool shown, size_t files, int64_t bytes);
    void update(size_t files_done, int64_t bytes_done);
    // Clears the bar so that a line can be printed; the next update draws it again.
    void clear();

private:
    bool shown_;
    size_t files_;
    int64_t bytes_;
    std::chrono::steady_clock::time_point start_;
    bool drawn_ = false;
};
