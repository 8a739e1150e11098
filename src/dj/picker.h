// Track picking: the picker child that chooses a track when the queue has
// nothing ready, and the ring of recent artists that the DJ checks its
// choice against.
#pragma once

#include <cstdint>

// Recomputes max_recent from the shortlisted artists.
void check_artists();
