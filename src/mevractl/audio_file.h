// Audio files for import: reading whatever libsndfile reads, with its tags,
// and writing the server's track format (a 44-byte RIFF header, then 16-bit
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
    std::string title, artist, album;  // tags; "" when the file has none
    int track_number = 0;              // the track number tag; 0 when none
};

// Opens path and reads its format and tags; false when libsndfile cannot
// read it as audio.
bool probe_audio(const std::string& path, SourceInfo& info);

// Converts the source into a track file at out_path; progress(done, total)
// is told in frames of the source.  Returns the frames written (at 44.1
// kHz), or -1 with the reason in error.
using Progress = std::function<void(int64_t done, int64_t total)>;
int64_t convert_to_track(const SourceInfo& source, const std::string& out_path, std::string& error,
                         const Progress& progress);

constexpr int TRACK_RATE = 44100;
