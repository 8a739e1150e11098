/*
 * Makes test sound and reads recordings of it back, all as 44.1 kHz 16-bit stereo with left and
 * right samples alternating. A recording is judged in two ways: roughly, by estimating a frequency
 * per window and joining windows into runs that are then named after the wanted tones, or to the
 * sample, by looking for where a channel sounds or where an expected stream lies. Positions are
 * frames in the first way and mostly sample indices, two to a frame, in stream matching. Nothing
 * is kept between calls.
 */
#include "harness/tones.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mevra_test {

namespace {

constexpr int rate = 44100;
constexpr size_t window = 1024;  // frames per frequency estimate (23 ms)

// Copies the host's byte order, so the WAV header comes out right on a little-endian machine; s
// must already reach at + 4 bytes.
void put32(std::string& s, size_t at, uint32_t v) { memcpy(&s[at], &v, 4); }

// Zero crossings of the louder channel over one window, as a frequency;
// 0 when the window is (nearly) silent.
double window_freq(const std::vector<int16_t>& s, size_t frame)
{
    double energy[2] = {0, 0};
    for (size_t i = 0; i < window; ++i)
        for (int c = 0; c < 2; ++c) energy[c] += std::abs(static_cast<double>(s[2 * (frame + i) + c]));
    int ch = energy[1] > energy[0] ? 1 : 0;
    // A mean absolute sample below 200 counts as silence, so faint noise is given no frequency.
    if (energy[ch] / window < 200) return 0;
    // The span from the first to the last zero crossing, each placed between
    // its two samples, holds (crossings - 1) half periods: exact for a sine,
    // where a plain count would be off by up to a crossing in a window.
    int crossings = 0;
    double first = 0, last = 0;
    for (size_t i = 1; i < window; ++i) {
        int a = s[2 * (frame + i - 1) + ch], b = s[2 * (frame + i) + ch];
        if ((a < 0) == (b < 0)) continue;
        // The signs differ here, so a - b is never zero. With a = -300 and b = 100 the crossing
        // lies 0.75 of the way from the first sample to the second.
        double at = static_cast<double>(i - 1) + static_cast<double>(a) / (a - b);
        if (crossings++ == 0) first = at;
        last = at;
    }
    // Three crossings span one full period; with fewer there is too little to measure, and the
    // window reads as silence.
    if (crossings < 3 || last <= first) return 0;
    return (crossings - 1) * static_cast<double>(rate) / (2.0 * (last - first));
}

// Silence matches only silence. Otherwise the tolerance is 5 % of the higher tone: 1000 and 1049
// Hz are the same, 1000 and 1060 Hz are not.
bool same_tone(double a, double b)
{
    if (a == 0 || b == 0) return a == b;
    return std::abs(a - b) < 0.05 * std::max(a, b);
}

}  // namespace

std::string tone_wav(double freq, double seconds, int amplitude, int channels)
{
    // A fraction of a frame is dropped. One second gives 44100 frames and a string of 176444
    // bytes; zero seconds gives the bare 44-byte header, which wav_file builds on.
    size_t frames = static_cast<size_t>(seconds * rate);
    std::string s(44 + frames * 4, '\0');
    memcpy(&s[0], "RIFF", 4);
    put32(s, 4, static_cast<uint32_t>(s.size() - 8));
    memcpy(&s[8], "WAVEfmt ", 8);
    put32(s, 16, 16);
    uint16_t pcm = 1, stereo = 2, block = 4, bits = 16;
    memcpy(&s[20], &pcm, 2);
    memcpy(&s[22], &stereo, 2);
    put32(s, 24, rate);
    put32(s, 28, rate * 4);
    memcpy(&s[32], &block, 2);
    memcpy(&s[34], &bits, 2);
    memcpy(&s[36], "data", 4);
    put32(s, 40, static_cast<uint32_t>(frames * 4));
    for (size_t i = 0; i < frames; ++i) {
        int16_t v = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * freq * i / rate));
        // The file stays stereo whatever channels says; a channel not selected is filled with
        // zeros.
        int16_t l = (channels & 1) ? v : 0, r = (channels & 2) ? v : 0;
        memcpy(&s[44 + 4 * i], &l, 2);
        memcpy(&s[46 + 4 * i], &r, 2);
    }
    return s;
}

std::string tone_album(const std::string& artist, const std::string& title, int tracks, int seconds)
{
    char duration[8];
    // The product is taken before the division and the remainder, so two tracks of 45 seconds give
    // 01:30. This first entry stands for the album itself and carries 0 where the tracks carry 1.
    snprintf(duration, sizeof duration, "%02d:%02d", tracks * seconds / 60, tracks * seconds % 60);
    std::string text = artist + "\n" + title + "\n" + duration + " - 00000000 0 00000000 0\n";
    snprintf(duration, sizeof duration, "%02d:%02d", seconds / 60, seconds % 60);
    for (int t = 1; t <= tracks; ++t)
        text += artist + "\nTone " + std::to_string(t) + "\n" + duration +
                " - 00000000 1 00000000 0\n";
    return text;
}

std::vector<ToneRun> tone_runs(const std::vector<int16_t>& samples, size_t min_frames)
{
    std::vector<ToneRun> runs;
    // A run's frequency is the median of its windows: the window across a
    // change of tone must not name the tone that follows it.
    std::vector<double> estimates;
    // Reorders estimates, which is harmless as only their values matter. Of an even number the
    // upper middle one is taken: a run opened by a stray 1030 still reads 1030 after one window of
    // 1000, and 1000 after two.
    auto settle = [&] {
        if (runs.empty() || estimates.empty()) return;
        auto mid = estimates.begin() + static_cast<long>(estimates.size() / 2);
        std::nth_element(estimates.begin(), mid, estimates.end());
        runs.back().freq = *mid;
    };
    size_t frames = samples.size() / 2;
    // Frames at the end that do not fill a window belong to no run.
    for (size_t f = 0; f + window <= frames; f += window) {
        double freq = window_freq(samples, f);
        // Compared with the median so far, not with the window before, so a slow drift cannot
        // carry a run from one tone to another unnoticed.
        if (!runs.empty() && same_tone(runs.back().freq, freq)) {
            runs.back().last = f + window - 1;
            estimates.push_back(freq);
            settle();
            continue;
        }
        runs.push_back(ToneRun{freq, f, f + window - 1});
        estimates.assign(1, freq);
    }
    // Short stretches (a window across a change of tone, a glitch of the
    // sound server under load) go into their longer neighbour, shortest
    // first, so that no run of glitches passes for a tone of its own.
    for (;;) {
        // runs.size() stands for none found. At the default of 4410 frames a run needs five
        // windows to stay, since four make only 4096. Each round removes at least one run, so the
        // loop ends, at the latest with a single run, however short.
        size_t shortest = runs.size();
        for (size_t i = 0; i < runs.size(); ++i)
            if (runs[i].frames() < min_frames && (shortest == runs.size() || runs[i].frames() < runs[shortest].frames()))
                shortest = i;
        if (shortest == runs.size() || runs.size() < 2) break;
        size_t into;
        if (shortest == 0)
            into = 1;
        else if (shortest + 1 == runs.size())
            into = shortest - 1;
        else
            into = runs[shortest - 1].frames() >= runs[shortest + 1].frames() ? shortest - 1 : shortest + 1;
        // The neighbour may lie on either side, hence min and max; it keeps its own frequency, and
        // the runs go on covering the recording without holes.
        runs[into].first = std::min(runs[into].first, runs[shortest].first);
        runs[into].last = std::max(runs[into].last, runs[shortest].last);
        runs.erase(runs.begin() + static_cast<long>(shortest));
        // Neighbours of one tone that the glitch kept apart are one run.
        for (size_t i = 1; i < runs.size();) {
            // After a join i stays put, so that the grown run is compared with the one that now
            // follows it.
            if (same_tone(runs[i - 1].freq, runs[i].freq)) {
                runs[i - 1].last = runs[i].last;
                runs.erase(runs.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
    return runs;
}

std::string describe(const std::vector<ToneRun>& runs)
{
    std::string text;
    for (const ToneRun& r : runs) {
        char line[96];
        snprintf(line, sizeof line, "%.0f Hz %zu..%zu\n", r.freq, r.first, r.last);
        text += line;
    }
    return text;
}

std::vector<double> tones_heard(const std::vector<ToneRun>& runs, const std::vector<double>& wanted)
{
    std::vector<double> heard;
    for (const ToneRun& r : runs) {
        // Silence is skipped before the comparison with the last name, so one tone broken by a
        // pause is reported once. Neighbouring tones that match nothing likewise leave a single 0.
        if (r.freq == 0) continue;
        double name = 0;
        for (double w : wanted)
            if (std::abs(r.freq - w) < 0.03 * w) name = w;
        if (heard.empty() || heard.back() != name) heard.push_back(name);
    }
    return heard;
}

namespace {

constexpr double frames_per_ms = 44.1;
constexpr size_t l_delay_frames = 500;

// Where a track sounds on the recording: from the first non-zero sample of
// its channel after from, to the end of that stretch (a sine's rare exact
// zeros do not end it).
struct Sounding {
    size_t first, last;
};

// Eight zero frames in a row end the stretch, and last stays on the final non-zero one. When the
// channel is silent from there on, first is the recording's frame count, which the caller takes
// for not found.
Sounding find_track(const std::vector<int16_t>& rec, int ch, size_t from)
{
    size_t frames = rec.size() / 2, f = from;
    while (f < frames && rec[2 * f + ch] == 0) ++f;
    Sounding s{f, f};
    for (size_t zeros = 0; f < frames && zeros < 8; ++f) {
        if (rec[2 * f + ch] != 0) {
            s.last = f;
            zeros = 0;
        } else {
            ++zeros;
        }
    }
    return s;
}

}  // namespace

std::vector<double> handover_gaps_ms(const std::vector<int16_t>& rec, int tracks)
{
    std::vector<double> gaps;
    size_t frames = rec.size() / 2;
    std::vector<Sounding> at;
    for (int k = 0; k < tracks; ++k) {
        int ch = k % 2;
        // Track k - 2 was the last one in this channel, so the search goes on after its end; the
        // other channel may be sounding meanwhile.
        size_t from = k >= 2 ? at[k - 2].last + 1 : 0;
        Sounding s = find_track(rec, ch, from);
        // A track not found ends the list, so fewer than tracks - 1 gaps tell the caller that one
        // is missing.
        if (s.first >= frames) break;
        // Only the start moves; last stays where the sound was heard to end. The value is
        // unsigned, so a left track has to sound at frame 500 or later.
        if (ch == 0) s.first -= l_delay_frames;
        at.push_back(s);
    }
    // Converted before subtracting, as an overlap is negative. A last frame of 44099 followed by a
    // start at 44100 gives 0 ms, a start at 44541 gives 10 ms.
    for (size_t k = 0; k + 1 < at.size(); ++k)
        gaps.push_back((static_cast<double>(at[k + 1].first) - static_cast<double>(at[k].last) - 1) /
                       frames_per_ms);
    return gaps;
}

std::string wav_file(const std::vector<int16_t>& samples)
{
    std::string s = tone_wav(1000, 0);
    // The header was made for no samples, so both lengths are written anew: the data's bytes, and
    // those plus the 36 header bytes after the RIFF length field.
    put32(s, 4, static_cast<uint32_t>(36 + samples.size() * 2));
    put32(s, 40, static_cast<uint32_t>(samples.size() * 2));
    s.append(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
    return s;
}

std::vector<int16_t> widened_stream(const std::vector<std::vector<int16_t>>& parts)
{
    std::vector<int16_t> in, out;
    // Joined before the delay is applied, so the left end of one part sounds over the start of the
    // next. The output is no longer than the input: the last 500 left samples drop out.
    for (const auto& p : parts) in.insert(in.end(), p.begin(), p.end());
    out.resize(in.size());
    for (size_t f = 0; f < in.size() / 2; ++f) {
        out[2 * f] = f < l_delay_frames ? 0 : in[2 * (f - l_delay_frames)];
        // The cast cuts towards zero, so 101 becomes 60 and -101 becomes -60.
        out[2 * f + 1] = static_cast<int16_t>(static_cast<int32_t>(in[2 * f + 1] * 0.6));
    }
    return out;
}

StreamMatch match_stream(const std::vector<int16_t>& rec, const std::vector<int16_t>& expected,
                         size_t lost_allowed)
{
    constexpr size_t key_frames = 64;
    // Counted in samples. The stream has to hold another 64 frames after this point, or no search
    // is made and the result is that of a stream not found.
    size_t key = 2 * lost_allowed;
    size_t at = std::string::npos;
    if (key + 2 * key_frames <= expected.size()) {
        auto from = rec.begin() + static_cast<long>(std::min(key, rec.size()));
        for (;;) {
            auto found = std::search(from, rec.end(), expected.begin() + static_cast<long>(key),
                                     expected.begin() + static_cast<long>(key + 2 * key_frames));
            if (found == rec.end()) break;
            size_t pos = static_cast<size_t>(found - rec.begin());
            // A hit at an odd sample has the channels swapped and is passed over. The first even
            // hit decides, so these 64 frames should not occur earlier in the recording, as
            // silence or a repeating tone would.
            if (pos % 2 == 0) {
                at = pos - key;
                break;
            }
            from = found + 1;
        }
    }
    if (at == std::string::npos) return StreamMatch{0, 0, 0};
    // Where the beginning lost ends: the recording holds the stream from
    // there on.
    size_t from = key;
    while (from >= 2 && rec[at + from - 2] == expected[from - 2] && rec[at + from - 1] == expected[from - 1]) from -= 2;
    // Runs forward from the key, so a recording that stops early has its first miss at the first
    // sample it lacks.
    size_t k = key;
    while (k < expected.size() && at + k < rec.size() && rec[at + k] == expected[k]) ++k;
    return StreamMatch{at, k == expected.size() ? std::string::npos : k, from / 2};
}

std::string describe_miss(const std::vector<int16_t>& rec, const std::vector<int16_t>& expected,
                          const StreamMatch& m, const std::vector<size_t>& part_frames)
{
    if (m.first_miss == std::string::npos) return "all there";
    // Parts of 1000 and 500 frames with a miss at frame 1200 give part 2, frame 200. The last part
    // takes whatever lies beyond, and part_frames must not be empty.
    size_t frame = m.first_miss / 2, part = 0, from = 0;
    while (part + 1 < part_frames.size() && frame >= from + part_frames[part]) from += part_frames[part++];
    char line[160];
    snprintf(line, sizeof line,
             "stream at sample %zu of the recording, %zu frames of its beginning lost; first miss: frame %zu "
             "(%s), part %zu frame %zu of %zu\n",
             m.at, m.lost, frame, m.first_miss % 2 ? "right" : "left", part + 1, frame - from, part_frames[part]);
    std::string text = line;
    // Up to three frames either side of the miss are printed. 99999 is outside the 16-bit range,
    // so it marks a sample past the recording's end.
    for (size_t f = frame > 3 ? frame - 3 : 0; f < frame + 4 && 2 * f + 1 < expected.size(); ++f) {
        size_t r = m.at + 2 * f;
        snprintf(line, sizeof line, "  frame %zu heard %d %d expected %d %d\n", f,
                 r < rec.size() ? rec[r] : 99999, r + 1 < rec.size() ? rec[r + 1] : 99999, expected[2 * f],
                 expected[2 * f + 1]);
        text += line;
    }
    return text;
}

}  // namespace mevra_test
