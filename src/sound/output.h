// The output: one long-lived child that holds the one playback stream on the
// sound server for the whole run.  The per-track players write their shaped
// blocks to it (sound/output_link.h); it plays them one after another with
// nothing between, so that the last sample of a track is followed by the
// first sample of the next whatever the sound server does between streams.
// Whatever must be heard at once is done here, next to the stream: pause,
// the fade of a skip, the volume, and the blocks for the audio listeners.
#pragma once

#include <csignal>
#include <cstdint>

extern int32_t output_pid;    // the output process, 0 when none runs
extern int32_t volume_level;  // 0..100; the output takes it at its fork, then by signal
extern bool output_paused;    // control process: the output holds the music (a pause)

// The signal that carries a new volume (its value 0..100) to the output.
inline int volume_signal() { return SIGRTMIN + 3; }

// Control process: forks the output unless it runs.  Its pid, also in
// output_pid; -1 after logging "Output fork failed - ...".
int start_output();

// Control process: a queued signal with value to the output, when it runs.
void signal_output(int sig, int value);

// Control process: the volume kept in the root's file "volume" across
// restarts (100 without one), read once.
int32_t current_volume();
// Control process: sets the volume (0..100), tells the output and keeps it
// in the file; false when the file could not be written (logged).
bool set_volume(int32_t level);
