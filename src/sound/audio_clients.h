// The clients that receive the played audio.  The control process keeps the
// table of registrations; the output process works on its own copy, taken
// at its fork, and is told of changes while it runs.
#pragma once

#include <csignal>
#include <cstdint>

constexpr int MAX_AUDIO_CLIENTS = 16;

struct AudioClientSlot {
    int32_t fd;      // the descriptor written to; 0 = free entry
    int32_t active;  // 1 while registered
    int32_t key;     // the connection's descriptor in the control process
};

extern AudioClientSlot audio_clients[MAX_AUDIO_CLIENTS];

// The signal that carries a listener change (its descriptor, or minus it
// for a removal) to a running player.  A real-time signal is queued with its
// value; a plain one sent while another is pending is lost, and with it a
// listener, whose descriptor then waits on the socket for the next change.
inline int listener_signal() { return SIGRTMIN; }

// What the kernel may hold unsent for one listener (it doubles the figure):
// under a second of music; the output's own queue for it holds the rest.
constexpr int audio_send_buffer = 64 * 1024;
// How far a listener may fall behind, in the output's queue for it, before
// it is dropped (LISTENER_LAG_SECONDS), and the most that can be set.
constexpr int default_listener_lag_seconds = 3;
constexpr int max_listener_lag_seconds = 10;

// Control process.  Registers connection fd (once; ignored when the table is
// full) and, when the output runs, hands it the descriptor.  0 when registered.
int register_audio_client(int fd);
// Control process: ends the registration of connection fd, in the output too.
void unregister_audio_client(int fd);
// Control process: the connection fd has ended or was dropped; its entry
// goes, in the output too.
void audio_client_gone(int fd);

// Output.  Every block written to the sound server goes to every listener as
// one AUDIO message, into the listener's own queue, sent as fast as the
// listener takes it and never waited for.  A listener whose connection fails
// is dropped; one that falls more than its bound behind is dropped with a
// line in the log.
void client_audio(const int16_t* block, int length);
// Output: sends what the listeners' queues hold, as far as they take it.
void serve_audio_clients();
// Output: a listener passed in by the control process under key.
void player_add_audio_client(int fd, int key);
// Output: the listener registered under key goes.
void player_remove_audio_client(int key);
// Output: bounds the kernel's buffer of every inherited listener and reads
// the listeners' bound.
void bound_inherited_audio_clients();
