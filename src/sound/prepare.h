// The preparer: a child that analyses the track in a slot and reports the
// result to the control process with TRACK_PREPARED.
#pragma once

#include "dj/track_slot.h"

// Forks the preparer on slot, whose file is open and whose state is the
// preparing state (SLOT_PREPARING or SLOT_PLIST_PREPARING).  Returns the
// child's process id (also in prep_pid), or -1 after logging a failed fork.
int prepare_track(TrackSlot& slot);
