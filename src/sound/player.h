// The player: a child that reads the track in playing_track, shapes it
// block by block and hands the blocks to the output process (sound/output.h),
// which plays them; it reports TRACK_PLAYED on play_sock once the output
// says the track's end is near enough to be heard.
#pragma once

#include <csignal>

#include "dj/track_slot.h"

// The signals the control process steers a running player with, queued with
// their value 0: a pause toggle and a skip.  Real-time signals queue, so two
// PAUSEs in quick succession toggle twice, as the DJ's state does; plain
// SIGUSR2 (pause) and SIGUSR1 (skip), which a second one sent while the
// first is pending would merge with, still work for a person with kill.
inline int pause_signal() { return SIGRTMIN + 1; }
inline int skip_signal() { return SIGRTMIN + 2; }

// Set only by the player's signal handler, which passes the signal on to
// the output; 0 in the control process.
extern volatile sig_atomic_t pause_track;  // 1 while paused
extern volatile sig_atomic_t kill_track;   // 1: stop at once
extern volatile sig_atomic_t fadeout;      // 1: fade out and stop

// Where the player and the output take their settings from.  The server
// reads COMP_RATIO, PULSEAUDIO_START, HANDOVER_MS, FADE_SECONDS and the rest
// from mevra.cfg; a tool without a configuration file sets them here instead.
struct PlayerSettings {
    bool from_config;            // read mevra.cfg (the server)
    float comp_ratio;            // used when comp_override is set, or without mevra.cfg
    bool comp_override;          // comp_ratio wins over COMP_RATIO
    const char* restart_command; // without mevra.cfg: run when no sound server answers
    int handover_ms = -1;        // >= 0: TRACK_PLAYED this long before the end is heard, whatever
                                 // HANDOVER_MS says (0: once it has been heard)
};
extern PlayerSettings player_settings;

// Forks the player on slot (its file positioned at start); the output must
// run (start_output).  Returns the
// child's process id, also in play_pid; -1 after logging a failed fork.
int play_track(TrackSlot& slot);
