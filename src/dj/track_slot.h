// The records of the tracks on their way to the loudspeakers, and the state
// of the automatic DJ.  Only the control process writes them; children get
// a copy at the fork.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

struct AlbumEntry;

enum SlotState : int32_t {
    SLOT_EMPTY = 0,            // nothing held; a scan or pick is due
    SLOT_PICKING = 1,          // pending: a picker runs (pid)
    SLOT_PREPARING = 2,        // pending: file open, a preparer measures it
    SLOT_READY = 3,            // pending: measured, can be played
    SLOT_PLIST_PREPARING = 5,  // playlist: file open, a preparer measures it
    SLOT_PLIST_READY = 6,      // playlist: measured, can be played
};

enum DjState : int32_t {
    DJ_STOPPED = 0,   // idle: no scheduling, no picking
    DJ_PLAYING = 2,   // a player child plays a track
    DJ_RUNNING = 3,   // running; the next track may start
    DJ_PAUSED = 4,    // the playing track is paused
    DJ_STOPPING = 6,  // stops when the current track ends
};

// No track in playing_track or retrieve_track.
constexpr int32_t NO_TRACK_ALBUM = 0xfffe;

struct TrackSlot {
    AlbumEntry* entry;      // the track's catalogue entry
    int32_t album_no;       // NO_TRACK_ALBUM (playing, retrieve) or 0 (waiting slots) when empty
    int32_t track_no;       // 1..99
    int32_t retrieving;     // retrieve_track only: 1 while its rip runs
    FILE* file;             // the open audio file, shared with the children
    float scale;            // loudness factor from the preparer
    int64_t start;          // byte offset of the first audible frame
    int64_t end;            // byte offset where playback stops
    int32_t pseudo_stereo;  // 0 = true stereo, 1..5 = channels nearly equal
    int32_t state;          // SlotState
    int32_t pid;            // pending_track only: the picker, 0 none, -1 failed start
    int32_t pick_toggle;    // pending_track only: alternation bit for the picker
};

extern TrackSlot playing_track;   // the track playing or paused
extern TrackSlot playlist_track;  // the next track from current.lst
extern TrackSlot pending_track;   // the DJ's own choice
extern TrackSlot retrieve_track;  // the track being ripped on request

extern int32_t auto_dj_state;  // DjState
extern int32_t play_pid;       // the player child, 0 when none runs
extern int32_t prep_pid;       // the latest preparer, -1 after a failed start
extern int32_t playing_time;   // seconds of music in the playing track
extern time_t then;            // when playing_time was last set

// The start-up values of the slots and the DJ state.
void reset_track_slots();
