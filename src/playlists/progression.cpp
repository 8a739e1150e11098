#include "playlists/progression.h"

int32_t playing_time = 0;
int64_t then = 0;

// The queue editor and start-up call this after every change of the queue.
// Preparing and playing tracks come with the player and preparer; until then
// a queue change has nothing to start.
void process_playlist() {}
