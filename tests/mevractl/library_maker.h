// Generated music libraries for the import tests: audio made by libsndfile
// in the formats people keep (FLAC, MP3, Opus, WAV), tagged by TagLib with
// the fields import reads and, where asked, an embedded front cover.
#pragma once

#include <string>
#include <vector>

namespace mevra_test {

enum class AudioFormat { flac, mp3, opus, wav };

struct TrackTags {
    std::string title, artist, album_artist, album;
    int track = 0, disc = 0, year = 0;
};

// A sine tone of freq Hz lasting seconds at rate, in format; false when
// libsndfile could not write it.
bool make_audio(const std::string& path, AudioFormat format, double seconds, double freq = 440,
                int rate = 44100, int channels = 2);

// Writes the tags (fields left empty or 0 are not written) and, when cover
// is not empty, embeds it as the front cover.
bool tag_file(const std::string& path, const TrackTags& tags, const std::string& cover = "");

// Small pictures that pass for a JPEG and a PNG by their first bytes;
// seed makes each different, size sets their length.
std::string fake_jpeg(int seed, size_t size = 2000);
std::string fake_png(int seed, size_t size = 2000);

}  // namespace mevra_test
