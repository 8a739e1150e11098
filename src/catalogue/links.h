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

// A track a link file may name: an album of the table other than the
// drive's (album 0 marks the end of a chain), track 0..99.
bool linkable(TrackRef track);

// The one line of a link file, "AAAA TT AAAA TT\n" (head, successor), into
// out; returns its length.
int format_link_line(const LinkLine& line, char* out, size_t size);
// Reads what format_link_line wrote; false unless text holds four numbers
// that name linkable tracks (a successor album 0 ends the chain).
bool parse_link_line(const char* text, LinkLine& line);

// The link line of a track; false when it has no link file or the file does
// not hold one.
bool read_link(int album_no, int track_no, LinkLine& line);

// The members of the chain the track belongs to, from the chain's head in
// order, into members (at most max, and never more than LINK_CHAIN_MAX);
// returns their number, 0 when the track has no link file.  The walk stops
// at the last member, at a member whose file is missing, or at the bound.
int chain_members(int album_no, int track_no, TrackRef* members, int max);

// LINK_TRACK's three actions.  A file that cannot be written or followed is
// logged and the chain is left as far as it got.
// track becomes the only member of a new chain.
void start_chain(TrackRef track);
// track becomes the last member of the chain whose head is head.
void append_to_chain(TrackRef head, TrackRef track);
// Deletes the link files of from and of every member after it.
void dissolve_chain(TrackRef from);
