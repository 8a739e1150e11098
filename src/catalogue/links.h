// Track links: chains of tracks that always play together and in order, one
// small file per member in Links/ naming the chain's head and the member's
// successor.
#pragma once

#include <cstddef>

constexpr const char* LINKS_DIR = "Links";
// No walk along a chain goes further: a damaged chain whose files lead back
// into itself would otherwise never end.
constexpr int LINK_CHAIN_MAX = 100;

struct TrackRef {
    int album_no;
    int track_no;
};

// A member's link line: its chain's head and its successor (0, 0 = last).
struct LinkLine {
    TrackRef head;
    TrackRef next;
};

// Links/AAAA_TT for a track.
void link_file_name(int album_no, int track_no, char* out, size_t size);

// The link line of a track; false when it has no link file or the file does
// not hold one.
bool read_link(int album_no, int track_no, LinkLine& line);

// The members of the chain the track belongs to, from the chain's head in
// order, into members (at most max, and never more than LINK_CHAIN_MAX);
// returns their number, 0 when the track has no link file.  The walk stops
// at the last member, at a member whose file is missing, or at the bound.
int chain_members(int album_no, int track_no, TrackRef* members, int max);
