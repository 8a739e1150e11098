// What the player does to each block between the file and the loudspeaker:
// scale, widen near-mono tracks, even out the level, fade after a skip.
#pragma once

#include <cstdint>

#include "sound/sound_constants.h"

struct BlockShaper {
    float comp;         // compression ratio; 1.0 = none
    double gain;        // scale / comp, lowered by the fade
    double right_gain;  // attenuation when widening, else 1.0
    double factor;      // compressor factor, carried from block to block
    int pseudo_stereo;  // widen when non-zero
    bool delay_left = true;  // widening delays the left channel here (else the output does)

    int16_t left[chunk_size];
    int16_t right[chunk_size];
    int16_t delay_line[l_delay];
    int16_t work[chunk_size];
    int16_t out[2 * chunk_size];

    // Fixes the per-track values; comp_ratio 0 means no compression.
    void begin_track(double scale, float comp_ratio, int pseudo);

    // Splits n samples into frames; returns the frames taken.  An unpaired
    // last sample (a malformed file) is dropped.
    int split(const int16_t* samples, int n);

    // Widening, gain and compression of the j frames taken into out.
    void shape(int j);

    // The fade step after a skip: false when the block is not to be played.
    bool fade_continues(bool fading);
};

// x truncated toward zero and held to the 16-bit range: a wrapped sample is
// a loud crack.
int16_t to_sample(double x);
