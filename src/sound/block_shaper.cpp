/*
 * Turns interleaved 16-bit stereo into a levelled block in out. begin_track comes first for each
 * track, setting the gains and clearing the delay line; split then fills left and right for shape.
 * The delay line and compressor factor carry over between blocks, and fade_continues lowers the
 * gain that later shape calls use.
 */
#include "sound/block_shaper.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr float fade_step = 0.96f;
constexpr double fade_floor = 0.03;

}  // namespace

int16_t to_sample(double x)
{
    if (x >= 32767.0) return 32767;
    if (x <= -32768.0) return -32768;
    return static_cast<int16_t>(static_cast<int32_t>(x));
}

void BlockShaper::begin_track(double scale, float comp_ratio, int pseudo)
{
    comp = comp_ratio == 0.0f ? 1.0f : comp_ratio;
    gain = static_cast<float>(scale) / comp;
    right_gain = pseudo ? attenuation : 1.0;
    factor = 1.0;
    pseudo_stereo = pseudo;
    memset(left, 0, sizeof left);
    memset(right, 0, sizeof right);
    memset(delay_line, 0, sizeof delay_line);
}

int BlockShaper::split(const int16_t* samples, int n)
{
    int j = n / 2;
    for (int i = 0; i < j; ++i) {
        left[i] = samples[2 * i];
        right[i] = static_cast<int16_t>(static_cast<int32_t>(samples[2 * i + 1] * right_gain));
    }
    return j;
}

void BlockShaper::shape(int j)
{
    const int16_t* l = left;
    if (pseudo_stereo && delay_left) {
        for (int m = 0; m < j; ++m) work[m] = m >= l_delay ? left[m - l_delay] : delay_line[m];
        memcpy(delay_line, left + chunk_size - l_delay, sizeof delay_line);
        l = work;
    }
    for (int i = 0; i < j; ++i) {
        out[2 * i] = to_sample(l[i] * gain);
        out[2 * i + 1] = to_sample(right[i] * gain);
    }
    if (comp <= 1.0f) return;

    int peak = 0;
    for (int i = 0; i < 2 * j; ++i) peak = std::max(peak, std::abs(static_cast<int>(out[i])));
    // A block no louder than min_level keeps the previous factor, so near-silence is not boosted
    // by its own tiny peak.
    if (peak > min_level) {
        float exponent = 1.0f / comp;
        // With comp 2, a peak at a quarter of max_peak aims for half of it, giving factor 2.
        double target = max_peak * std::pow(peak / max_peak, exponent);
        factor = target / peak;
        if (std::abs(static_cast<int32_t>(peak * factor)) > max_peak) factor = max_peak / peak;
    }
    for (int i = 0; i < 2 * j; ++i) out[i] = to_sample(out[i] * factor);
}

bool BlockShaper::fade_continues(bool fading)
{
    if (!fading) return true;
    gain *= fade_step;
    // comp * gain is the faded track scale: from 1.0, the 86th fading call is the first to return
    // false.
    return comp * gain >= fade_floor;
}
