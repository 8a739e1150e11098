// The inner loop of the preparer's level pass, kept apart for its vector
// form (SSE2, which every x86-64 processor has; wider vectors gain nothing,
// the pass is bound by memory).
#pragma once

#include <cstdint>

// Adds the exact squares of samples 16-bit little-endian values at p to sum
// and raises peak to their largest magnitude (-32768 counts as 32768).
void add_level(const unsigned char* p, int64_t samples, int64_t& sum, int& peak);
