// The measurements taken of a track file before it plays: where the music
// starts and ends, how much to scale it, and whether its channels are alike.
#pragma once

#include <cstddef>
#include <cstdint>

struct TrackAnalysis {
    int64_t start;      // offset after the first audible frame
    int64_t end;        // offset of the last audible sample
    double scale;       // loudness factor, at most max_scale
    int pseudo_stereo;  // 0 = true stereo, 1..5 = channels nearly equal
};

// Analyses the track file open on fd.  Maps the file (or reads it with
// pread), so the descriptor's position (shared with other processes) is left
// alone.  Never fails: a read error counts as the end of the data.
TrackAnalysis analyse_track(int fd);

// The TRACK_PREPARED text "start end scale pseudo_stereo", into out.
void format_prepared_text(char* out, size_t size, const TrackAnalysis& a);

// Reads a TRACK_PREPARED text back; false when it does not hold four numbers.
bool parse_prepared_text(const char* text, TrackAnalysis& a);

// The rms and scale steps, given the exact sum of squared samples, the file
// offset the level pass reached and the largest magnitude seen.
double scale_from_level(int64_t sum_of_squares, int64_t pos, int peak);

// The same analysis without mapping the file, reading it in windows of
// read_buf; analyse_track falls back to it when the file cannot be mapped.
TrackAnalysis analyse_track_by_reads(int fd);
