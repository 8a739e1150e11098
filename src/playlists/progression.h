// Moving the DJ from one track to the next: the scheduling step and the
// length of the playing track.
#pragma once

#include <cstdint>

extern int32_t playing_time;  // seconds of music in the playing track
extern int64_t then;          // when playing_time was last set or counted down

// The scheduling step: prepares the next playable queue entry and starts the
// player when nothing plays.  Master only.
void process_playlist();
