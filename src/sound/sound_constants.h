// The fixed tuning of the sound engine and the sample buffer its children
// read the track files into.
#pragma once

#include <bit>
#include <cstdint>

// Track files and the output stream are little-endian; samples are read by
// plain copies, so the host must be little-endian too.
static_assert(std::endian::native == std::endian::little);

constexpr int chunk_size = 4410;      // analysis: samples per block; player: frames per block
constexpr int min_level = 100;        // magnitude below which audio counts as silence
constexpr double max_peak = 32100.0;  // highest magnitude allowed after scaling
constexpr int l_delay = 500;          // widening: left channel delay, frames
constexpr double attenuation = 0.6;   // widening: right channel factor
constexpr double max_scale = 4.0;     // largest loudness scale

constexpr int64_t wav_header_size = 44;
constexpr int bytes_per_frame = 4;
constexpr int64_t bytes_per_second = 176400;

constexpr int read_buf_samples = 262144;
extern int16_t read_buf[read_buf_samples];
