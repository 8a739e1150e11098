// Track picking: the picker child that chooses a track when the queue has
// nothing ready, and the ring of recently picked artists that the DJ checks
// its choice against.
#pragma once

#include <cstdint>

constexpr int RECENT_RING = 10;  // the most artists the ring can hold

extern char recent_artists[RECENT_RING][67];
extern int32_t recent_pntr;        // the next place of the ring to write
extern int32_t max_recent;         // ring size in use; the ring acts only when above 1
extern int32_t last_picked_album;  // the track last accepted from the picker
extern int32_t last_picked_track;

// Where a pick looks, by playing mode and alternation bit.
enum class PickSource { shortlist, catalogue, selection };
PickSource pick_source(int mode, int toggle_used);

// Forks the picker with the toggle and the rest time in seconds: its pid, or
// -1 after logging a failed fork.  The picker reports TRACK_PICKED on
// pick_sock: the track in p2/p3, or p2 NO_ALBUM when no track at all could
// be picked.
int pick_track(int toggle, int64_t rest_time);

// The picker's choice, made in the calling process from its copy of the
// catalogue: fills album and track and returns true, or false when no track
// qualifies.  count receives the candidate count the report carries and
// rest_time the rest time in force when the track was taken.
bool choose_track(int toggle_used, int64_t& rest_time, int& album_no, int& track_no, int& count);

// A random integer in [low, high] from /dev/urandom; 0 when high < low.
int random_no(int low, int high);

// Recomputes max_recent from the online shortlisted artists.
void check_artists();

// 1 when the track's artist is in the ring; otherwise records it and 0.
int check_recent(int album_no, int track_no);
