#include "playlists/modes.h"

char selection_playlist[80];

void playing_mode_change(Message&) {}
