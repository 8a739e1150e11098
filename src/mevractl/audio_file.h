// Audio files for import: reading whatever libsndfile reads and writing the server's track format (a 44-byte RIFF header, then 16-bit
// little-endian stereo samples at 44.1 kHz), resampled where needed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct SourceInfo {
    std::string path;
    int64_t frames = 0;
    int rate = 0;
    int channels = 0;
};

// Opens path and reads its format; false with libsndfile's reason in error
// when it cannot read it as audio.
bool probe_audio(const std::string& path, SourceInfo& info, std::string& error);

// The bytes of the track file a source becomes.
int64_t track_file_bytes(const SourceInfo& source);

// Converts the source into a track file at out_path; progress(done) is told
// the source's frames read so far, and returning false stops the
// conversion.  Returns the frames written (at 44.1 kHz), or -1 with the
// reason in error.
using Progress = std::function<bool(int64_t done)>;
int64_t convert_to_track(const SourceInfo& source, const std::string& out_path, std::string& error,
                         const Progress& progress);

constexpr int TRACK_RATE = 44100;
