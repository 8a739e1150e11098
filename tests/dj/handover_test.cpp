// Handovers read sample by sample: the real server plays a queue of tracks
// through each kind of null sink while the monitor is recorded in small and
// in large blocks, and the recording must hold exactly what the tracks hold
// between their analysis' edges, one after another, in both channels: no
// silence between them, no overlap, no lost frame.
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <unistd.h>

#include "harness/pulse_fixture.h"
#include "harness/server_root.h"
#include "harness/tones.h"
#include "server/message.h"
#include "sound/analysis.h"

using namespace mevra_test;

namespace {

constexpr size_t rate = 44100;

struct SinkCase {
    const char* sink;
    int recorder_ms;
};

void PrintTo(const SinkCase& c, std::ostream* os) { *os << c.sink << ", recorder " << c.recorder_ms << " ms"; }

std::string case_name(const ::testing::TestParamInfo<SinkCase>& info)
{
    return std::string(info.param.sink) + "_" + std::to_string(info.param.recorder_ms) + "ms";
}

// A tone whose channels are equal (the DJ widens it), with one full-scale
// sample so that its scale is exactly 1.0, loud at both edges: its first
// and last frame are music.
std::vector<int16_t> tone(double freq, size_t frames, double phase = 0.3)
{
    std::vector<int16_t> s(2 * frames);
    for (size_t f = 0; f < frames; ++f) {
        auto v = static_cast<int16_t>(8000 * std::sin(phase + 2 * M_PI * freq * static_cast<double>(f) / rate));
        if (std::abs(v) <= 150) v = v < 0 ? -151 : 151;
        s[2 * f] = s[2 * f + 1] = v;
    }
    s[2 * (frames / 2)] = s[2 * (frames / 2) + 1] = 32100;
    return s;
}

class Handovers : public ::testing::TestWithParam<SinkCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pulse.start());
        PulseServer::use_sink(GetParam().sink);
    }
    void TearDown() override { unsetenv("PULSE_SINK"); }

    // Queues the tracks (album 1, tracks 1..n) and keeps what the DJ plays
    // of each: from its first audible frame through its last.
    void queue_tracks(const std::vector<std::vector<int16_t>>& tracks)
    {
        std::string album = tone_album("Tone Artist", "Tones", static_cast<int>(tracks.size()));
        // The DJ never picks them: only the queue plays.
        for (size_t at; (at = album.find(" - 00000000 1 ")) != std::string::npos;) album[at + 1] = 'N';
        server.write_file("Data/cd0001", album);
        std::string queue;
        for (size_t t = 0; t < tracks.size(); ++t) {
            char name[32], line[128];
            snprintf(name, sizeof name, "Media/0001_%02zu.wav", t + 1);
            server.write_file(name, wav_file(tracks[t]));
            int fd = open(server.path(name).c_str(), O_RDONLY);
            TrackAnalysis a = analyse_track(fd);
            close(fd);
            ASSERT_EQ(a.scale, 1.0) << "track " << t + 1;
            ASSERT_NE(a.pseudo_stereo, 0) << "track " << t + 1;
            size_t first = static_cast<size_t>(a.start - 48) / 2;
            size_t last = static_cast<size_t>(a.end - 44) / 4 * 2 + 2;
            parts.emplace_back(tracks[t].begin() + static_cast<long>(first), tracks[t].begin() + static_cast<long>(last));
            part_frames.push_back((last - first) / 2);
            snprintf(line, sizeof line, "00000000 0001/%02zu Tone Artist - Tone %zu [00:01]\n", t + 1, t + 1);
            queue += line;
        }
        server.write_file("PlayLists/current.lst", queue);
    }

    // Plays the queue through and checks the recording sample by sample.
    void play_and_check()
    {
        ASSERT_TRUE(server.start()) << server.failure();
        MonitorRecorder rec;
        ASSERT_TRUE(rec.start(server.path("rec.raw"), GetParam().recorder_ms));
        Client c = server.client();
        ASSERT_TRUE(c.send(GO, 0, 0, 0));
        for (size_t t = 0; t < parts.size(); ++t) ASSERT_TRUE(c.wait_for(PLIST_NOW, 20000)) << "track " << t + 1;
        // The last track's end moves it into the history, a little before
        // it is heard.
        for (auto m = c.read(20000); m && !(m->code == PLIST_UPDATE && m->text.find("0001/") == std::string::npos);
             m = c.read(20000)) {
        }
        std::vector<int16_t> expected = widened_stream(parts);
        auto got = rec.stop_after(rate);  // a second more: the last track's end and the recorder's latency
        // A sink that rewinds cannot take back what its monitor has already
        // recorded of the silence before the music: the beginning of the
        // first track (not a handover) may be missing there.
        size_t lost_allowed = rate / 4;
        StreamMatch m = match_stream(got, expected, lost_allowed);
        EXPECT_EQ(m.first_miss, std::string::npos) << describe_miss(got, expected, m, part_frames);
        if (std::string(GetParam().sink) == PulseServer::norewinds_sink) EXPECT_EQ(m.lost, 0u);
    }

    PulseServer pulse;
    ServerRoot server;
    std::vector<std::vector<int16_t>> parts;
    std::vector<size_t> part_frames;
};

TEST_P(Handovers, EveryTrackFollowsTheLastSampleOfTheOneBefore)
{
    // Not whole numbers of periods in any stretch a reading could mistake.
    const double freqs[] = {443.3, 621.7, 829.1, 1103.9, 1478.3};
    std::vector<std::vector<int16_t>> tracks;
    for (size_t t = 0; t < 5; ++t) tracks.push_back(tone(freqs[t], rate * 6 / 10 + 1234 * t, 0.2 + t));
    queue_tracks(tracks);
    play_and_check();
}

// One sine cut into three tracks, as an album whose tracks run into one
// another: the recording is the sine, unbroken, the left channel's delay
// running on from one track into the next.
TEST_P(Handovers, AContinuousAlbumIsHeardUnbroken)
{
    std::vector<int16_t> sine = tone(523.25, 3 * rate);
    const size_t cuts[] = {0, rate - 377, 2 * rate + 911, 3 * rate};
    std::vector<std::vector<int16_t>> tracks;
    for (int t = 0; t < 3; ++t) {
        std::vector<int16_t> part(sine.begin() + static_cast<long>(2 * cuts[t]), sine.begin() + static_cast<long>(2 * cuts[t + 1]));
        size_t spike = part.size() / 4 * 2;
        part[spike] = part[spike + 1] = 32100;  // scale 1.0 for each
        tracks.push_back(part);
    }
    queue_tracks(tracks);
    play_and_check();
}

INSTANTIATE_TEST_SUITE_P(Sinks, Handovers,
                         ::testing::Values(SinkCase{PulseServer::norewinds_sink, 5},
                                           SinkCase{PulseServer::norewinds_sink, 100},
                                           SinkCase{PulseServer::rewinds_sink, 5},
                                           SinkCase{PulseServer::rewinds_sink, 100}),
                         case_name);

}  // namespace
