// The tags of an audio file as import uses them, and its embedded front
// cover, read with TagLib (ID3v2 in MP3, WAV and AIFF, Vorbis comments in
// FLAC, Ogg Vorbis and Opus, and whatever else TagLib reads).
#pragma once

#include <string>
#include <vector>

struct FileTags {
    std::string title, artist, album_artist, album;  // "" when the file has none
    int track = 0;  // 0 when none
    int disc = 0;   // 0 when none
    int year = 0;   // 0 when none
    bool compilation = false;
};

// The file's tags; all empty when TagLib cannot read it.
FileTags read_tags(const std::string& path);

// The file's embedded front cover (a picture of the front-cover type, else
// one of no stated type), or nothing.
std::vector<unsigned char> read_embedded_cover(const std::string& path);
