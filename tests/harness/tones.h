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

// The WAV file (44.1 kHz, 16-bit stereo) of these interleaved samples.
std::string wav_file(const std::vector<int16_t>& samples);

// What the DJ plays of track files too short for its channel test, which
// it widens: the parts played one after another, the right channel at 0.6,
// the left delayed by 500 frames from one track into the next.
std::vector<int16_t> widened_stream(const std::vector<std::vector<int16_t>>& parts);

// A sample-exact reading of a recording against the stream expected in it.
// The stream is found by a stretch of it a little after its beginning
// (lost_allowed frames in: a sound server that rewinds can cost a
// recording of its monitor the beginning of a stream that starts after
// silence); first_miss is the first sample from there on that differs or is
// missing; npos when the whole stream from there is there exactly.  lost is
// the frames of its beginning that the recording does not hold.
struct StreamMatch {
    size_t at;          // sample index in the recording where the stream begins
    size_t first_miss;  // sample index in the stream
    size_t lost;        // frames of the stream's beginning not in the recording
};
StreamMatch match_stream(const std::vector<int16_t>& rec, const std::vector<int16_t>& expected,
                         size_t lost_allowed = 0);

// A failure's message: where in which part the miss lies and the samples
// around it, heard and expected.
std::string describe_miss(const std::vector<int16_t>& rec, const std::vector<int16_t>& expected,
                          const StreamMatch& m, const std::vector<size_t>& part_frames);

}  // namespace mevra_test
