// The state of the automatic DJ, and the track slots the queue editor lets
// go of when their track leaves the queue.
#pragma once

#include <cstdint>
#include <cstdio>

#include "catalogue/album.h"

enum DjState : int32_t {
    DJ_STOPPED = 0,   // idle: no scheduling, no picking
    DJ_PLAYING = 2,   // a player child is playing a track
    DJ_RUNNING = 3,   // running; the next track may be started
    DJ_PAUSED = 4,    // the playing track is paused
    DJ_STOPPING = 6,  // stops when the playing track ends
};

extern int32_t auto_dj_state;  // DJ_STOPPED at start-up

// The slot record, as far as the queue editor reads and clears it.  The DJ's
// track slots own the full record and its four instances.
enum SlotState : int32_t {
    SLOT_EMPTY = 0,
    SLOT_PICKING = 1,
    SLOT_PREPARING = 2,
    SLOT_READY = 3,
    SLOT_PLIST_PREPARING = 5,
    SLOT_PLIST_READY = 6,
};

struct TrackSlot {
    AlbumEntry* entry;      // the track's catalogue entry
    int32_t album_no;       // 65534 = none (playing, retrieve); 0 = empty (playlist, pending)
    int32_t track_no;
    int32_t retrieving;     // retrieve_track: 1 while its rip runs
    FILE* file;             // the track's WAV file, open for reading
    float scale;            // loudness scale from the preparer
    int64_t start;          // byte offset of the first audible frame
    int64_t end;            // byte offset of the last audible sample
    int32_t pseudo_stereo;  // 0 true stereo, 1..5 widened by the player
    int32_t state;          // SlotState
    int32_t pid;            // pending_track: the picker's pid
    int32_t pick_toggle;    // pending_track: alternation bit
};

extern TrackSlot playlist_track;  // the next track from the queue
extern TrackSlot retrieve_track;  // the track being ripped from a CD
