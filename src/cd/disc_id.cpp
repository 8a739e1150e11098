/*
 * Cuts table of contents entries to whole seconds, then derives track lengths and the CDDB
 * identifier from them.
 */
#include "cd/disc_id.h"

#include <cstdio>

namespace {

int digit_sum(int64_t n)
{
    int sum = 0;
    for (; n > 0; n /= 10) sum += static_cast<int>(n % 10);
    return sum;
}

}  // namespace

DiscTimes disc_times(const DiscToc& toc)
{
    DiscTimes t{};
    int n = toc.tracks;
    int64_t sum = 0;
    for (int i = 1; i <= n; ++i) {
        int64_t start = toc_seconds(toc.lba[i - 1]);
        t.seconds[i] = static_cast<int>(toc_seconds(toc.lba[i]) - start);
        sum += digit_sum(start);
    }
    int64_t total = toc_seconds(toc.lba[n]) - toc_seconds(toc.lba[0]);
    t.seconds[0] = static_cast<int>(total);
    // Digit checksum in the top byte, disc length in the middle two, track count in the lowest.
    t.disc_id = ((sum % 255) << 24 | total << 8 | n) & 0xffffffffL;
    return t;
}

void format_duration(int seconds, char* out)
{
    // Minutes wrap at 100 to fit six bytes: 6000 seconds gives 00:00.
    snprintf(out, 6, "%2.2d:%2.2d", (seconds / 60) % 100, seconds % 60);
}

