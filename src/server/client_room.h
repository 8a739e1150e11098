// Which connection gives up its slot when the client table is full and
// another client connects.  Sixteen connections that never send a word
// would otherwise shut every real client out for as long as they stay.
#pragma once

// A connection that has sent no whole message this long after it was
// accepted is closed: every client's first message (its greeting) comes
// at once.
constexpr long greeting_wait_ms = 5000;

// A client that has greeted may stay quiet for good (a console, a watcher
// of the broadcasts, a Local's link): it keeps its slot however long it is
// quiet, except that one quiet this long gives way to a new client when no
// slot is free.  One that receives the audio stream, or the console, is
// never taken for quiet.
constexpr long idle_wait_ms = 10L * 60 * 1000;

struct ConnectionAge {
    bool in_use;
    bool greeted;         // it has sent a whole message
    bool listening;       // it receives the audio stream or is the console
    long accepted_ms;     // monotonic
    long last_message_ms; // monotonic, its last whole message
};

// The connection to close so that a new one finds a slot: the oldest that
// has not greeted, else the one quiet longest past idle_wait_ms; -1 when
// every connection is entitled to its slot.
int connection_to_close(const ConnectionAge* connections, int count, long now_ms);
