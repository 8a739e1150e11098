// The clients that receive the played audio.  The control process keeps the
// table of registrations; each player works on its own copy and is told of
// changes while it runs.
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

// How long a write to a listener may take before the listener is dropped, so
// that one that stops reading cannot stop the music.
constexpr int audio_send_timeout_ms = 2000;
// What the kernel may hold unsent for one listener (it doubles the figure):
// about three seconds of music, ample for a busy network.
constexpr int audio_send_buffer = 256 * 1024;

// Control process.  Registers connection fd (once; ignored when the table is
// full) and, when a player runs, hands it the descriptor.  0 when registered.
int register_audio_client(int fd);
// Control process: ends the registration of connection fd, in the player too.
void unregister_audio_client(int fd);
// Control process: the connection fd has ended or was dropped; its entry
// goes, in the player too.
void audio_client_gone(int fd);

// Player.  Every block written to the sound server goes to every listener as
// one AUDIO message; a listener whose write fails or times out is dropped.
void client_audio(const int16_t* block, int length);
// Player: a listener passed in by the control process under key.
void player_add_audio_client(int fd, int key);
// Player: the listener registered under key goes.
void player_remove_audio_client(int key);
// Player: bounds the send time and the kernel's buffer of every inherited
// listener.
void bound_inherited_audio_clients();
