#include "sound/analysis.h"

// The level pass is the hot loop of the preparer.
#pragma GCC optimize("O3")

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "sound/sound_constants.h"

int16_t read_buf[read_buf_samples];

namespace {

constexpr int64_t probe_spacing = 1764000;  // ten seconds of audio
constexpr int probe_count = 10;
constexpr int run_length = 5;
constexpr int probe_peak_divisor = 3;
constexpr float target_level = 8192.0f;
constexpr int64_t block_bytes = 2 * chunk_size;
constexpr int64_t buffer_bytes = sizeof read_buf;

unsigned char* const buffer = reinterpret_cast<unsigned char*>(read_buf);

inline int sample_at(const unsigned char* p)
{
    int16_t s;
    memcpy(&s, p, sizeof s);
    return s;
}

// Magnitude as an unsigned 16-bit number, so -32768 counts as 32768.
inline int magnitude(int s) { return s < 0 ? -s : s; }

// Reads [offset, offset + length) into dst, stopping early only at the end of
// the file or on an error; returns the bytes read.
int64_t read_span(int fd, unsigned char* dst, int64_t offset, int64_t length)
{
    int64_t got = 0;
    while (got < length) {
        ssize_t n = pread(fd, dst + got, static_cast<size_t>(length - got), offset + got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    return got;
}

// A window on the file that only moves forward: every request starts at or
// after the previous one, so the bytes kept are moved down and only new ones
// are read.  Each byte of the file is read at most once.
class ForwardWindow {
public:
    explicit ForwardWindow(int fd) : fd_(fd) {}

    // Up to length bytes from offset; got is how many there are before the
    // end of the file.
    const unsigned char* get(int64_t offset, int64_t length, int64_t& got)
    {
        if (offset < base_ || offset > base_ + filled_) {
            base_ = offset;
            filled_ = 0;
            at_eof_ = false;
        }
        if (offset + length > base_ + filled_ && !at_eof_) {
            int64_t keep = base_ + filled_ - offset;
            memmove(buffer, buffer + (offset - base_), static_cast<size_t>(keep));
            base_ = offset;
            int64_t want = buffer_bytes - keep;
            int64_t n = read_span(fd_, buffer + keep, offset + keep, want);
            filled_ = keep + n;
            at_eof_ = n < want;
        }
        got = std::clamp<int64_t>(base_ + filled_ - offset, 0, length);
        return buffer + (offset - base_);
    }

private:
    int fd_;
    int64_t base_ = 0;    // file offset of buffer[0]
    int64_t filled_ = 0;  // valid bytes in the buffer
    bool at_eof_ = false;
};

// The offset of the last sample, counting back from the end of the file in
// steps of one sample, whose magnitude is at least min_level.  Samples are
// aligned on the end of the file.  A walk that passes the start of the file
// tries offset 0, where a RIFF header stops it.
int64_t find_end(int fd, int64_t size)
{
    int64_t lo = 0, hi = 0;  // the buffer holds [lo, hi)
    auto audible = [&](int64_t offset) {
        if (offset < lo || offset + 2 > hi) {
            hi = offset + 2;
            lo = std::max<int64_t>(0, hi - buffer_bytes);
            int64_t n = read_span(fd, buffer, lo, hi - lo);
            if (n < hi - lo) {
                hi = lo + n;
                return false;
            }
        }
        return magnitude(sample_at(buffer + (offset - lo))) >= min_level;
    };
    int64_t offset = size - 2;
    for (; offset >= 0; offset -= 2)
        if (audible(offset)) return offset;
    if (offset == -1 && size >= 2 && audible(0)) return 0;
    return 0;  // nothing audible, not even a header
}

// The offset after the first frame with a sample strictly louder than
// min_level, or the file size when there is none.  Frames that begin after
// end hold only samples the end walk found quieter, so when both walks use
// the same sample alignment (an even file size) the scan stops there.
int64_t find_start(ForwardWindow& window, int64_t size, int64_t end)
{
    bool aligned = size % 2 == 0;
    int64_t offset = wav_header_size;
    for (;;) {
        int64_t got;
        const unsigned char* p = window.get(offset, buffer_bytes / 2, got);
        int64_t frames = got / bytes_per_frame;
        if (frames == 0) return size;
        for (int64_t f = 0; f < frames; ++f, p += bytes_per_frame) {
            if (aligned && offset > end) return size;
            offset += bytes_per_frame;
            if (magnitude(sample_at(p)) > min_level || magnitude(sample_at(p + 2)) > min_level)
                return offset;
        }
    }
}

// One probe of the channel test: the run left after walking the frames of
// the block (0 as soon as run_length frames in a row differ by more than a
// third of the block's peak).
int probe_run(const unsigned char* p, int64_t samples)
{
    int peak = 0;
    for (int64_t i = 0; i < samples; ++i) peak = std::max(peak, magnitude(sample_at(p + 2 * i)));
    int run = run_length;
    for (int64_t i = 0; i + 1 < samples; i += 2) {
        int32_t difference = std::abs(sample_at(p + 2 * i) - sample_at(p + 2 * i + 2));
        if (difference > peak / probe_peak_divisor) {
            if (--run == 0) break;
        } else {
            run = run_length;
        }
    }
    return run;
}

struct LevelPass {
    int64_t pos;
    int64_t sum = 0;  // exact: a float sum stops growing on long loud tracks
    int peak = 0;
    bool done = false;

    void add_block(const unsigned char* p, int64_t samples, int64_t end)
    {
        if (samples == 0) {
            done = true;
            return;
        }
        int block_peak = 0;
        int64_t block_sum = 0;
        // Offsets here are even, so the window holds aligned samples; a
        // plain loop over them lets the compiler use vector instructions.
        const int16_t* s = reinterpret_cast<const int16_t*>(p);
        for (int64_t i = 0; i < samples; ++i) {
            int v = s[i];
            block_peak = std::max(block_peak, v < 0 ? -v : v);
            block_sum += static_cast<int64_t>(v * v);
        }
        peak = std::max(peak, block_peak);
        sum += block_sum;
        pos += 2 * samples;
        done = pos >= end;
    }
};

struct ChannelTest {
    int64_t next;  // offset of the next probe's block
    int probes = 0;
    int run = run_length;
    bool done = false;

    void add_probe(const unsigned char* p, int64_t samples)
    {
        run = probe_run(p, samples);
        next += 2 * samples + probe_spacing;
        // A probe past the end reads nothing, and so would every later one.
        done = ++probes == probe_count || run == 0 || samples == 0;
    }
};

}  // namespace

double scale_from_level(int64_t sum_of_squares, int64_t pos, int peak)
{
    float frames = static_cast<float>(pos / 4);
    float mean = static_cast<float>(sum_of_squares) / frames;
    float rms = static_cast<float>(std::sqrt(static_cast<double>(mean)));
    // No music at all (silence, or a file too short to hold a frame).
    if (!(rms > 0.0f)) return max_scale;
    double scale = target_level / rms;
    if (peak * scale > max_peak) scale = max_peak / peak;
    if (scale > max_scale) scale = max_scale;
    return scale;
}

TrackAnalysis analyse_track(int fd)
{
    struct stat st;
    int64_t size = fstat(fd, &st) == 0 ? st.st_size : 0;

    TrackAnalysis a{};
    a.end = find_end(fd, size);
    ForwardWindow window(fd);
    a.start = find_start(window, size, a.end);

    // The probes and the level pass read overlapping parts of the file;
    // serving them in order of offset lets one forward window feed both.
    LevelPass level{a.start};
    ChannelTest channels{a.start + probe_spacing};
    while (!level.done || !channels.done) {
        bool probe_first = !channels.done && (level.done || channels.next < level.pos);
        int64_t offset = probe_first ? channels.next : level.pos;
        int64_t got;
        const unsigned char* p = window.get(offset, block_bytes, got);
        if (probe_first)
            channels.add_probe(p, got / 2);
        else
            level.add_block(p, got / 2, a.end);
    }
    a.pseudo_stereo = channels.run;
    a.scale = scale_from_level(level.sum, level.pos, level.peak);
    return a;
}

void format_prepared_text(char* out, size_t size, const TrackAnalysis& a)
{
    snprintf(out, size, "%ld %ld %f %d", static_cast<long>(a.start), static_cast<long>(a.end),
             a.scale, a.pseudo_stereo);
}

bool parse_prepared_text(const char* text, TrackAnalysis& a)
{
    long start, end;
    double scale;
    int pseudo_stereo;
    if (sscanf(text, "%ld %ld %lf %d", &start, &end, &scale, &pseudo_stereo) != 4) return false;
    a = TrackAnalysis{start, end, scale, pseudo_stereo};
    return true;
}
