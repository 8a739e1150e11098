// A CD database entry as the server saves a lookup's match for its
// clients: the database's answer to one "cddb read", from its status line
// to the closing ".", in the xmcd form of KEY=value lines, in UTF-8.  A
// MusicBrainz release comes in the same form, with the category
// "musicbrainz" and the release's id in a comment.
#pragma once

#include <string>
#include <vector>

struct CddbEntry {
    bool found = false;    // the answer was an entry (status 210), not an error
    std::string category;  // the database's category, "rock", "jazz"...
    std::string source;    // "musicbrainz" or "cddb"
    std::string release;   // a MusicBrainz release's id; "" for a CDDB entry
    std::string artist, title;
    std::string year;      // DYEAR; "" when the entry gives none
    // Per track from the first; "" where the entry names none.  A track
    // artist only where the entry gives one ("Artist / Title" on a
    // compilation).
    std::vector<std::string> track_titles, track_artists;

    std::string track_title(int t) const;   // track t from 1
    std::string track_artist(int t) const;  // the track's own, else the album's
};

// The entry from the lines of its file (line ends removed).  A file an
// older server saved as its CDDB server sent it, in ISO-8859-1, is read as
// such.
CddbEntry parse_cddb_entry(const std::vector<std::string>& lines);
