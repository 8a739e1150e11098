// What the sound tools (mevra-analyse, mevra-play) and their tests share:
// a slot for a file given on the command line, and the one report a child
// sends back.
#pragma once

#include "dj/track_slot.h"
#include "server/message.h"

// Names the tool's children like the server's and opens the socket pairs
// the sound children report on.  False after a message on standard error.
bool tool_setup(char** argv);

// Opens path into slot (album and track taken from a name like 0012_03.wav).
// False after a message on standard error.
bool open_track(const char* path, TrackSlot& slot);

// Waits for the one message a child sends on sock.  False when the child
// ended without one.
bool await_report(int sock, Message& msg);
