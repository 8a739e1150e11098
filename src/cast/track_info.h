// What the casts tell their listeners about the track that plays.
#pragma once

#include <string>

struct TrackInfo {
    int album = 0;   // 0: nothing plays
    int track = 0;
    std::string title, artist, album_title;

    bool playing() const { return album > 0 || track > 0; }
    bool operator==(const TrackInfo&) const = default;
};

// {album} in a URL template replaced by the four-digit album number.
std::string art_url_for(const std::string& url_template, int album);
