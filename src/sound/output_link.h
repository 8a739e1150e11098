// The link between the per-track players and the output process, which
// holds the one playback stream that lives across tracks.  The players write
// their shaped blocks on one sequenced-packet socket pair, out_sock, whose
// packets keep their bounds; the output answers the player on the same pair.
// Only the output's answers travel back, each named with the player's pid,
// so a player that reads one meant for an ended player passes over it.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "server/startup.h"
#include "sound/sound_constants.h"

// The players write to [0], the output reads [1]; the control process keeps
// both for the children it forks.
extern SocketPair out_sock;

enum OutputPacketKind : int32_t {
    OUT_BLOCK = 1,     // player: frames of music
    OUT_END = 2,       // player: the track's last block has been sent
    OUT_HANDOVER = 3,  // output: the track's end is near enough to be heard
    OUT_STOP = 4,      // output: the track was faded out or skipped, send no more
    OUT_NO_SERVER = 5, // output: no sound server answers; it has been started, try again
};

struct OutputPacket {
    int32_t kind;        // OutputPacketKind
    int32_t serial;      // the player's pid
    int32_t album_no;
    int32_t track_no;
    float fade_floor;    // a fade ends once its factor falls below this
    int32_t widened;     // the output delays the left channel of these frames
    int32_t frames;      // frames in samples
    int32_t spare;
    int16_t samples[2 * chunk_size];
};

constexpr size_t output_packet_header = sizeof(OutputPacket) - sizeof(OutputPacket::samples);

// Creates out_sock; false after logging.
bool open_output_link();

// Player: sends one packet (header and its frames), waiting while the output
// holds enough.  False when the output's side is gone.
bool send_output_packet(int sock, const OutputPacket& p);

// Receives one packet into p; false when none arrived (or, with wait, when
// the socket failed or wait_ms passed).
bool receive_output_packet(int sock, OutputPacket& p, int wait_ms);
