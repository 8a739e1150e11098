#include "sound/analysis.h"

// The silence walks are the hot loops left once the level pass is vectorised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sound/level_sum.h"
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

inline int sample_at(const unsigned char* p)
{
    int16_t s;
    memcpy(&s, p, sizeof s);
    return s;
}

// Magnitude as an unsigned 16-bit number, so -32768 counts as 32768.
inline int magnitude(int s) { return s < 0 ? -s : s; }

// The whole file mapped into memory: the passes read the page cache in
// place instead of copying it out.
class MappedFile {
public:
    MappedFile(const unsigned char* data, int64_t size) : data_(data), size_(size) {}

    int64_t size() const { return size_; }

    const unsigned char* get(int64_t offset, int64_t length, int64_t& got) const
    {
        got = std::clamp<int64_t>(size_ - offset, 0, length);
        return got > 0 ? data_ + offset : data_;
    }

private:
    const unsigned char* data_;
    int64_t size_;
};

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

// For a file that cannot be mapped: a window on it in read_buf.  Requests
// that move forward keep the bytes already there and read only new ones, so
// the forward passes read each byte once.
class ReadWindow {
public:
    ReadWindow(int fd, int64_t size) : fd_(fd), size_(size) {}

    int64_t size() const { return size_; }

    // length is at most the buffer's size.
    const unsigned char* get(int64_t offset, int64_t length, int64_t& got)
    {
        if (offset < base_ || offset > base_ + filled_) {
            base_ = offset;
            filled_ = 0;
            at_eof_ = false;
        }
        if (offset + length > base_ + filled_ && !at_eof_) {
            int64_t keep = base_ + filled_ - offset;
            memmove(buffer_, buffer_ + (offset - base_), static_cast<size_t>(keep));
            base_ = offset;
            int64_t want = buffer_bytes - keep;
            int64_t n = read_span(fd_, buffer_ + keep, offset + keep, want);
            filled_ = keep + n;
            at_eof_ = n < want;
        }
        got = std::clamp<int64_t>(base_ + filled_ - offset, 0, length);
        return buffer_ + (offset - base_);
    }

private:
    unsigned char* const buffer_ = reinterpret_cast<unsigned char*>(read_buf);
    int fd_;
    int64_t size_;
    int64_t base_ = 0;    // file offset of buffer_[0]
    int64_t filled_ = 0;  // valid bytes in the buffer
    bool at_eof_ = false;
};

// The offset of the last sample, counting back from the end of the file in
// steps of one sample, whose magnitude is at least min_level.  Samples are
// aligned on the end of the file.  A walk that passes the start of the file
// ends at offset 0, where a RIFF header would stop it anyway.
template <class Bytes>
int64_t find_end(Bytes& file)
{
    constexpr int64_t stretch = 64;  // bytes looked at together while all is quiet
    int64_t offset = file.size() - 2;
    while (offset >= 0) {
        // The samples from the start of this span up to offset, in memory.
        int64_t from = std::max<int64_t>(offset % 2, offset + 2 - buffer_bytes);
        int64_t got;
        const unsigned char* p = file.get(from, offset + 2 - from, got);
        if (got < offset + 2 - from) return 0;  // the file shrank under the walk
        // Whole quiet stretches are passed over without a test per sample.
        while (offset + 2 - stretch >= from) {
            int16_t s[stretch / 2];
            memcpy(s, p + (offset + 2 - stretch - from), sizeof s);
            int16_t highest = 0, lowest = 0;  // as min and max, these become vector code
            for (int16_t v : s) {
                highest = std::max(highest, v);
                lowest = std::min(lowest, v);
            }
            if (highest >= min_level || lowest <= -min_level) break;
            offset -= stretch;
        }
        for (; offset >= from; offset -= 2)
            if (magnitude(sample_at(p + (offset - from))) >= min_level) return offset;
    }
    return 0;
}

// The offset after the first frame with a sample strictly louder than
// min_level, or the file size when there is none.  Frames that begin after
// end hold only samples the end walk found quieter, so when both walks use
// the same sample alignment (an even file size) the scan stops there.
template <class Bytes>
int64_t find_start(Bytes& file, int64_t end)
{
    int64_t size = file.size();
    bool aligned = size % 2 == 0;
    int64_t offset = wav_header_size;
    for (;;) {
        int64_t got;
        const unsigned char* p = file.get(offset, buffer_bytes / 2, got);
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
    int64_t pos;      // the file offset the pass reached
    int64_t sum = 0;  // exact: a float sum stops growing on long loud tracks
    int peak = 0;
    bool done = false;

    // Whole blocks from start while they begin before end, so the last one
    // may reach past end; at least one block is read.
    void add_block(const unsigned char* p, int64_t samples, int64_t end)
    {
        if (samples == 0) {
            done = true;
            return;
        }
        add_level(p, samples, sum, peak);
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

template <class Bytes>
TrackAnalysis analyse_bytes(Bytes& file)
{
    TrackAnalysis a{};
    a.end = find_end(file);
    a.start = find_start(file, a.end);

    // The probes and the level pass read overlapping parts of the file;
    // serving them in order of offset lets one forward read window feed both.
    LevelPass level{a.start};
    ChannelTest channels{a.start + probe_spacing};
    while (!level.done || !channels.done) {
        bool probe_first = !channels.done && (level.done || channels.next < level.pos);
        int64_t offset = probe_first ? channels.next : level.pos;
        int64_t got;
        const unsigned char* p = file.get(offset, block_bytes, got);
        if (probe_first)
            channels.add_probe(p, got / 2);
        else
            level.add_block(p, got / 2, a.end);
    }
    a.pseudo_stereo = channels.run;
    a.scale = scale_from_level(level.sum, level.pos, level.peak);
    return a;
}

int64_t file_size(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : 0;
}

// A file cut short while it is mapped raises SIGBUS at the first page past
// its new end; the analysis is then done again with reads.
sigjmp_buf file_cut;

void on_file_cut(int) { siglongjmp(file_cut, 1); }

bool analyse_mapped(int fd, int64_t size, TrackAnalysis& result)
{
    void* map = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) return false;
    madvise(map, static_cast<size_t>(size), MADV_SEQUENTIAL);
    struct sigaction cut{}, old{};
    cut.sa_handler = on_file_cut;
    sigemptyset(&cut.sa_mask);
    sigaction(SIGBUS, &cut, &old);
    bool done = false;
    if (sigsetjmp(file_cut, 1) == 0) {
        MappedFile file(static_cast<const unsigned char*>(map), size);
        result = analyse_bytes(file);
        done = true;
    }
    sigaction(SIGBUS, &old, nullptr);
    munmap(map, static_cast<size_t>(size));
    return done;
}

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
    int64_t size = file_size(fd);
    TrackAnalysis a;
    if (size > 0 && analyse_mapped(fd, size, a)) return a;
    return analyse_track_by_reads(fd);
}

TrackAnalysis analyse_track_by_reads(int fd)
{
    ReadWindow file(fd, file_size(fd));
    return analyse_bytes(file);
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
