// A client connection that is also an audio listener has two writers: the
// control process, whose messages may wait in the client's backlog and go
// out a piece at a time as the socket drains, and the player in another
// process, which writes each audio block whole.  A message must never be cut
// on the wire by the other writer's bytes, so each connection has a word in
// memory shared by every process of the server: a writer takes it before the
// first byte of a message and gives it back once its message is wholly out.
#pragma once

#include <cstdint>

// Who holds a word: nobody, the control process, or the player's pid.
constexpr int32_t STREAM_FREE = 0;
constexpr int32_t STREAM_CONTROL = -1;

// Maps the shared words; start-up calls it before the first child is forked.
// Without it (tools, unit tests) the words live in this process alone.
void map_stream_owners();

// Takes the word of connection key (the control process's descriptor) for
// who; true when who holds it now, also when it held it already.
bool claim_stream(int key, int32_t who);
// Gives the word back when who holds it.
void release_stream(int key, int32_t who);
// True when who holds the word.
bool stream_held_by(int key, int32_t who);
// True when a writer other than who holds the word.
bool stream_held_by_other(int key, int32_t who);
// A player has ended, perhaps killed in the middle of a block: every word it
// held is free again.
void release_streams_of(int32_t pid);
