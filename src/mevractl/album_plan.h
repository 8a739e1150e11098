// What an album folder becomes: its tracks in order with their artists and
// titles, the album's artist and title, and what tells it from the albums
// already in the catalogue.  Decided before any audio is converted.
#pragma once

#include <string>
#include <vector>

#include "mevractl/audio_file.h"
#include "mevractl/library_scan.h"
#include "mevractl/tags.h"

// A file that libsndfile reads, with its tags.
struct SourceTrack {
    SourceInfo audio;
    FileTags tags;
    int folder_disc = 0;
};

struct PlannedTrack {
    SourceTrack source;
    int disc = 1;
    std::string artist, title;  // as the album file will hold them
};

struct PlannedAlbum {
    std::string dir, label;
    std::string artist, title;  // the header's
    int year = 0;               // the tags' (the album file has no field for it)
    std::vector<PlannedTrack> tracks;
};

// Tag or file-name text as an album field: control characters become
// spaces, blanks at the ends go, and it is cut to the field's 66 bytes
// without splitting a character.
std::string field_text(const std::string& s);

// A title from a file name: no folder, no extension, no leading track
// number ("01 - ", "01. ", "1_"), underscores as spaces.
std::string title_from_name(const std::string& path);

// The album of a folder's readable files (in the folder's order).  Tracks
// go by disc (the disc folder's number, else the disc tag, else 1), then
// within a disc by their track tags when every file of the disc has one,
// else in the folder's order.  artist and title, when given, name the album.
PlannedAlbum plan_album(const AlbumFolder& folder, std::vector<SourceTrack> files, const std::string& artist,
                        const std::string& title);

// What makes two albums the same one: the album's artist and title and the
// titles of its tracks in order, as the album file holds them.
std::string album_identity(const std::string& artist, const std::string& title,
                           const std::vector<std::string>& track_titles);
std::string album_identity(const PlannedAlbum& album);
