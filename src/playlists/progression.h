// Moving the DJ from one track to the next: the scheduling step.
#pragma once

// The scheduling step: prepares the next playable queue entry and starts the
// player when nothing plays.  Master only.
void process_playlist();
