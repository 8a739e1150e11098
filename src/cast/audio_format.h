// The format of the server's audio stream, which every cast carries as it is.
#pragma once

constexpr int cast_rate = 44100;          // frames per second, stereo, 16-bit little-endian
constexpr int cast_bytes_per_frame = 4;
constexpr int cast_block_frames = 4410;   // one block of the server's stream
