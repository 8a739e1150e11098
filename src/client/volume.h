// The server's playback volume, 0..100: read, or set and read back.  The
// server tells every other client of a change with a VOLUME of its own, and
// of a pause or a resume with PAUSED (p2 1 or 0).
#pragma once

#include "client/connection.h"
#include "client/request.h"

constexpr int VOLUME_MAX = 100;

// The volume now into volume.
Answer read_volume(Connection& c, int& volume, int timeout_ms = default_answer_ms);
// Sets the volume (0..VOLUME_MAX); volume is the server's after it.
Answer set_volume(Connection& c, int wanted, int& volume, int timeout_ms = default_answer_ms);
