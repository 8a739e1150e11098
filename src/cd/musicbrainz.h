// The MusicBrainz lookup of the disc in the drive: its disc id asked of the
// web service at MUSICBRAINZ_URL, each release that carries it saved as a
// match in the same form as a CDDB entry (Local/freedbfileN, category
// "musicbrainz", the year in DYEAR, the release in a comment), and the
// release's front cover from the Cover Art Archive at COVERART_URL saved
// beside it.  Runs in the lookup child; one request a second at most, as
// the service asks, across lookups too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cd/disc_id.h"

constexpr const char* MUSICBRAINZ_CATEGORY = "musicbrainz";

struct MusicBrainzRelease {
    std::string id;  // the release's MBID
    std::string artist, title, year;
    std::vector<std::string> track_titles, track_artists;  // of the medium that is the disc
    bool front = true;  // the art archive holds a front cover (true when the answer does not say)
};

// The releases of a /ws/2/discid answer, each with the medium that carries
// disc_id (or else the first of that many tracks).  False when the answer
// is not the service's JSON.
bool parse_discid_answer(const std::string& body, const std::string& disc_id, int tracks,
                         std::vector<MusicBrainzRelease>& releases);

// The release as a CD database entry, from the status line to ".".
std::string release_entry(const MusicBrainzRelease& r, int64_t cddb_id, const std::string& disc_id);

// Looks the disc up and saves its matches as numbers first, first + 1, ...:
// how many were saved, 0 for none, or a failure (lookup_codes.h).
int musicbrainz(const DiscToc& toc, int64_t cddb_id, int first);

// "none": MusicBrainz is not asked.
bool musicbrainz_wanted();
