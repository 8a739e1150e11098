// The CDDB disc identifier and the track durations of a table of contents,
// computed as every CDDB client computes them, so that a freedb server (and
// any other CDDB software) knows the disc by the same number.
#pragma once

#include "catalogue/album_text.h"

#include <cstdint>

#include "cd/drive.h"

struct DiscToc {
    int tracks;                            // N: tracks 1..N
    int64_t lba[MAX_DISC_TRACKS + 1];      // lba[i - 1] = start of track i; lba[N] = lead-out
    bool data[MAX_DISC_TRACKS];            // data[i - 1]: track i holds data (the CDDB id counts it all the same)
};

struct DiscTimes {
    int64_t disc_id;
    int seconds[MAX_DISC_TRACKS + 1];  // seconds[0] = whole disc, seconds[i] = track i
};

// The whole seconds from the start of the lead-in to a table entry.
inline int64_t toc_seconds(int64_t lba) { return (lba + 150) / 75; }

DiscTimes disc_times(const DiscToc& toc);

// "mm:ss" of seconds into out (6 bytes).
void format_duration(int seconds, char* out);
