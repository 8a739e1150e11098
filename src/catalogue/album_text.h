// One album entry and its text: the three lines (artist, title, the
// numbers) that album files and album messages carry.  Shared by the
// server and its clients, which read and write albums in this one format.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MAX_ENTRIES = 100;  // entry 0 is the header, 1..99 tracks
constexpr int FIELD_MAX = 66;     // artist and title characters kept

struct AlbumEntry {
    char artist[67];      // track artist; the header: album artist
    char title[67];       // track title; the header: album title
    char duration[6];     // "mm:ss"
    char status;          // '-', 'S' shortlisted, 'N' never at random, 'U' unplayable
    int64_t last_played;  // end of the last completed play, 0 = never
    int32_t online;       // 1 = Media/AAAA_TT.wav is ripped
    int64_t last_picked;  // tracks: last pick or play; the header: disc_id
    int64_t play_count;   // tracks: completed plays; the header: owner descriptor
};

// Writes entry e in the three-line format into out (size bytes); returns the
// number of characters written.
int format_entry(const AlbumEntry& e, char* out, int size);

// The third line of an entry.  Fields whose conversion fails keep their value;
// the result is the number of conversions that succeeded (6 for a whole line).
int parse_entry_fields(const char* line, AlbumEntry& e);

// Seconds of an entry's "mm:ss" duration; 0 when it does not read as one.
int duration_seconds(const char* duration);

// Copies n characters of from into an artist or title field, cut to FIELD_MAX.
void copy_field(char* field, const char* from, size_t n);

// An empty title marks the end of an album's entries, so an entry read with
// an empty title line keeps one blank instead: otherwise every write of the
// album would drop that entry and all after it.
void keep_untitled_entry(AlbumEntry& e);

// The entries of an album text (a message's, at most len characters), taken
// three lines at a time as they come, no white space removed, into entries
// (at most max); returns how many were taken.
int parse_album_text(const char* text, size_t len, AlbumEntry* entries, int max);
