#include "playlists/progression.h"

// The queue editor and start-up call this after every change of the queue.
// Preparing and starting tracks from the queue is the DJ's work, which calls
// the preparer and the player; until the DJ drives them a queue change has
// nothing to start.
void process_playlist() {}
