// Playing modes: where the picker looks when the queue has nothing to play,
// the console client, and the selection playlist.
#pragma once

#include "server/message.h"

extern char selection_playlist[80];  // a name in PlayLists; "" = none chosen

// Codes 176..186 and 188..191.
void playing_mode_change(Message& msg);
