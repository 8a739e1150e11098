// Every playlist request: clients' edits of named playlists and the queue,
// and the server's own moves of the playing and the played track.
#pragma once

#include "server/message.h"

constexpr int RECENT_SECONDS = 600;  // a request this young is not overtaken by a new one

// Handles msg (codes 49..63, text the playlist name), answering and
// announcing with msg itself.  0 after a change or an early failure, 1 after
// a no-change answer, a create-only request or a failed rewrite, -1 when the
// history cannot be opened.
int playlist_control(Message& msg);
