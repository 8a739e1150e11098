// The DJ's bookkeeping of its children beyond the slots: which preparer
// works for which slot, a queue entry whose preparer died, and a pick that
// found nothing.  A child that dies without its report must neither leave a
// slot waiting for ever nor be started again and again on the same failure.
#pragma once

#include <cstdint>

#include "dj/track_slot.h"

// True while the DJ handles the end of a track.  Only then may its own ready
// choice overtake a queue entry that is still being measured, to spare a
// gap between two tracks; when the DJ starts, or a track is queued while
// nothing plays, the queue's entry is waited for, as the listener expects.
extern bool track_ending;

extern int32_t pending_preparer;   // the preparer measuring pending_track, 0 = none
extern int32_t playlist_preparer;  // the preparer measuring playlist_track, 0 = none

// Forks the preparer on slot (its file open, its state the preparing one)
// and remembers it for the slot.
int start_preparer(TrackSlot& slot);

// Empties a slot the DJ no longer wants: its preparer, if one still runs
// for it, is killed, and its file closed.
void let_go_of(TrackSlot& slot);

// A track that can no longer be played (its file is going): the DJ's own
// next choice of it is dropped, with its preparer when that still runs, so
// that it neither plays from its open file nor returns to the queue.
void forget_pending_track(int album_no, int track_no);

// A queue entry whose preparer died is passed over until the next track ends.
bool entry_unusable(int album_no, int track_no);
void mark_entry_unusable(int album_no, int track_no);
void clear_unusable_entry();

// A pick that found no playable track is not repeated until the catalogue
// has changed, so that an unplayable catalogue is not searched over and
// over by one picker after another.
bool picking_allowed();
void note_nothing_picked();

// Puts the pending slot to picking and forks a picker for it with rest_time.
void start_pick(int64_t rest_time);
