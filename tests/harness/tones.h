// Tracks of pure tones for end-to-end tests of what plays, and the reading
// of a monitor recording back into the tones it holds, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mevra_test {

// A WAV file (44.1 kHz, 16-bit stereo) of a sine tone of freq Hz lasting
// seconds, at amplitude on both channels; channels selects 1 = left only,
// 2 = right only, 3 = both.
std::string tone_wav(double freq, double seconds, int amplitude = 12000, int channels = 3);

// An album file of tracks entries, all online, titled "Tone N".
std::string tone_album(const std::string& artist, const std::string& title, int tracks,
                       int seconds = 1);

// A stretch of one tone in a recording: its frequency (0 for silence) and
// its first and last frame.
struct ToneRun {
    double freq;
    size_t first, last;
    size_t frames() const { return last - first + 1; }
};

// The recording (interleaved stereo) cut into stretches of one tone or of
// silence, in order; stretches shorter than min_frames are folded into
// their neighbours.
std::vector<ToneRun> tone_runs(const std::vector<int16_t>& samples, size_t min_frames = 4410);

// The runs as text ("1000 Hz 0..44099" a line), for a failure's message.
std::string describe(const std::vector<ToneRun>& runs);

// The tones of the runs in order, silence left out, each frequency named
// by the nearest of wanted (0 when none lies within 3 %).
std::vector<double> tones_heard(const std::vector<ToneRun>& runs, const std::vector<double>& wanted);

// The handovers of a recording of tracks whose tones sound in the left
// channel and the right channel by turns (track k in channel k % 2, left
// first), so that each track's last sample and the next one's first can be
// found exactly, whatever overlaps.  Tracks of about a second are taken for
// near-mono and widened by the player, so a left-channel track sounds
// l_delay frames after its stream starts; that is taken off.  In ms from
// each track's last sound to the next one's stream start: a gap > 0, an
// overlap < 0.
std::vector<double> handover_gaps_ms(const std::vector<int16_t>& rec, int tracks);

}  // namespace mevra_test
