// The monotonic clock in milliseconds, for the few waits the server bounds.
#pragma once

#include <ctime>

inline long monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}
