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
        ASSERT_TRUE(rec.start(server.path("rec.raw"), GetParam().recorder_ms));
        Client c = server.client();
        ASSERT_TRUE(c.send(GO, 0, 0, 0));
        for (size_t t = 0; t < parts.size(); ++t) ASSERT_TRUE(c.wait_for(PLIST_NOW, 20000)) << "track " << t + 1;
        // The last track's end moves it into the history, a little before
        // it is heard.
        wait_for_empty_queue(c);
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

    // The recording as it is now.
    std::vector<int16_t> recorded_so_far() const
    {
        std::vector<int16_t> data;
        if (FILE* f = fopen(server.path("rec.raw").c_str(), "rb")) {
            int16_t buf[8192];
            for (size_t n; (n = fread(buf, 2, 8192, f)) > 0;) data.insert(data.end(), buf, buf + n);
            fclose(f);
        }
        return data;
    }
    // Waits until the recording ends in frames frames whose right channel
    // (never 0 in the music) is silent, or until it holds music, by want.
    bool wait_for_recording(bool silence, size_t frames = rate / 4)
    {
        for (int i = 0; i < 1000; ++i) {
            auto rec = recorded_so_far();
            size_t n = rec.size() / 2, quiet = 0;
            while (quiet < n && rec[2 * (n - 1 - quiet) + 1] == 0) ++quiet;
            bool music = quiet < n;
            if (silence ? music && quiet >= frames : music && quiet == 0) return true;
            usleep(10000);
        }
        return false;
    }
    // Waits until the recording has grown by frames more.
    bool wait_for_more(size_t frames)
    {
        size_t want = recorded_so_far().size() + 2 * frames;
        for (int i = 0; i < 1000; ++i) {
            if (recorded_so_far().size() >= want) return true;
            usleep(10000);
        }
        return false;
    }
    // Waits until the last queued track has gone into the history.
    void wait_for_empty_queue(Client& c)
    {
        for (auto m = c.read(20000); m && !(m->code == PLIST_UPDATE && m->text.find("0001/") == std::string::npos);
             m = c.read(20000)) {
        }
    }

    PulseServer pulse;
    ServerRoot server;
    MonitorRecorder rec;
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

// A pause stops the music where it is and a second PAUSE (or GO) goes on
// from the very next sample: with the silence of the pause left out, the
// recording is the track once through.
TEST_P(Handovers, APauseLosesAndRepeatsNothing)
{
    // A sink that rewinds takes back, when a stream stops or starts, what
    // it had mixed ahead, which its monitor has passed on already: its
    // recording cannot show a pause exactly.
    if (std::string(GetParam().sink) == PulseServer::rewinds_sink) GTEST_SKIP() << "the monitor of a sink that rewinds";
    queue_tracks({tone(443.3, 3 * rate)});
    ASSERT_TRUE(server.start()) << server.failure();
    ASSERT_TRUE(rec.start(server.path("rec.raw"), GetParam().recorder_ms));
    Client c = server.client(), watcher = server.client();
    ASSERT_TRUE(c.send(GO, 0, 0, 0));
    ASSERT_TRUE(c.wait_for(PLIST_NOW, 20000));
    ASSERT_TRUE(wait_for_recording(false));
    ASSERT_TRUE(wait_for_more(rate / 2));  // the reading finds the music by its first half second
    for (uint64_t resume : {PAUSE, GO}) {
        ASSERT_TRUE(c.send(PAUSE, 0, 0, 0));
        auto told = watcher.wait_for(PAUSED);
        ASSERT_TRUE(told) << "every client hears of the pause";
        EXPECT_EQ(told->p2, 1);
        ASSERT_TRUE(wait_for_recording(true)) << "the music never stopped";
        ASSERT_TRUE(c.send(resume, 0, 0, 0));
        told = watcher.wait_for(PAUSED);
        ASSERT_TRUE(told) << "and of the music going on";
        EXPECT_EQ(told->p2, 0);
        ASSERT_TRUE(wait_for_recording(false)) << "the music never came back";
    }
    wait_for_empty_queue(c);
    auto got = rec.stop_after(rate);
    std::vector<int16_t> expected = widened_stream(parts);
    StreamMatch m = match_stream(got, expected, rate / 4);
    ASSERT_GT(m.first_miss, 2 * (rate / 4)) << describe_miss(got, expected, m, part_frames);
    std::vector<int16_t> heard(got.begin() + static_cast<long>(m.at), got.begin() + static_cast<long>(m.at + 2 * m.lost));
    size_t pauses = 0;
    for (size_t i = m.at + 2 * m.lost, quiet = 0; i + 1 < got.size() && heard.size() < expected.size(); i += 2) {
        if (got[i + 1] == 0) {
            if (++quiet == rate / 4) ++pauses;
            continue;
        }
        quiet = 0;
        heard.push_back(got[i]);
        heard.push_back(got[i + 1]);
    }
    EXPECT_EQ(pauses, 2u);
    ASSERT_EQ(heard.size(), expected.size());
    for (size_t k = 2 * m.lost; k < heard.size(); ++k)
        ASSERT_EQ(heard[k], expected[k]) << "frame " << k / 2 << (k % 2 ? " right" : " left");
}

// A skip fades what is heard over FADE_SECONDS, 4 % a block in shape, and
// the next track follows the fade at once.
TEST_P(Handovers, ASkipFadesOverFadeSecondsAndTheNextFollows)
{
    queue_tracks({tone(443.3, 4 * rate), tone(621.7, rate)});
    server.set("FADE_SECONDS", "0.5");
    ASSERT_TRUE(server.start()) << server.failure();
    ASSERT_TRUE(rec.start(server.path("rec.raw"), GetParam().recorder_ms));
    Client c = server.client();
    ASSERT_TRUE(c.send(GO, 0, 0, 0));
    ASSERT_TRUE(c.wait_for(PLIST_NOW, 20000));
    ASSERT_TRUE(wait_for_recording(false));
    ASSERT_TRUE(wait_for_more(rate / 2));
    ASSERT_TRUE(c.send(SKIP, 0, 0, 0));
    ASSERT_TRUE(c.wait_for(PLIST_NOW, 20000)) << "the next track";
    wait_for_empty_queue(c);
    auto got = rec.stop_after(rate);
    std::vector<int16_t> first = widened_stream({parts[0]});
    StreamMatch m = match_stream(got, first, rate / 4);
    ASSERT_GT(m.first_miss, 2 * (rate / 4)) << describe_miss(got, first, m, part_frames);
    ASSERT_NE(m.first_miss, std::string::npos) << "no fade";
    size_t fade_at = m.first_miss / 2 - 1;  // its first frame is at full level
    ASSERT_GT(fade_at, m.lost);
    // Frame by frame, the right channel (the left is 500 frames late).
    double floor = 0.03, step = std::pow(floor, 1.0 / (0.5 * rate)), gain = 1;
    size_t f = fade_at;
    for (; gain >= floor; ++f, gain *= step)
        ASSERT_NEAR(got[m.at + 2 * f + 1], first[2 * f + 1] * gain, 1.5) << "frame " << f - fade_at << " of the fade";
    // The next track at once; the delay line of the left channel has let
    // go of what it held of the skipped one.
    std::vector<int16_t> next = widened_stream({parts[1]});
    for (size_t k = 0; k < 2 * 1000; ++k)
        ASSERT_EQ(got[m.at + 2 * f + k], next[k]) << "frame " << k / 2 << " of the next track";
}

class OneSink : public Handovers {};

// The volume a client sets is heard, told to the others, and kept for the
// next start of the server; at 50 every sample is half (toward zero).
TEST_P(OneSink, TheVolumeHalvesTheLevelAtFiftyIsToldAndKept)
{
    queue_tracks({tone(443.3, rate)});
    ASSERT_TRUE(server.start()) << server.failure();
    ASSERT_TRUE(rec.start(server.path("rec.raw"), GetParam().recorder_ms));
    Client c = server.client(), watcher = server.client();
    ASSERT_TRUE(c.send(VOLUME, 0, 0xfffe, 0));
    auto asked = c.wait_for(VOLUME);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->p2, 100) << "full volume at first";
    ASSERT_TRUE(c.send(VOLUME, 0, 50, 0));
    auto set = c.wait_for(VOLUME);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->p2, 50);
    auto told = watcher.wait_for(VOLUME);
    ASSERT_TRUE(told) << "the other clients hear of it";
    EXPECT_EQ(told->p2, 50);
    ASSERT_TRUE(c.send(GO, 0, 0, 0));
    ASSERT_TRUE(c.wait_for(PLIST_NOW, 20000));
    wait_for_empty_queue(c);
    auto got = rec.stop_after(rate);
    std::vector<int16_t> expected = widened_stream(parts);
    for (int16_t& v : expected) v = static_cast<int16_t>(v * 50 / 100);
    StreamMatch m = match_stream(got, expected, rate / 4);
    EXPECT_EQ(m.first_miss, std::string::npos) << describe_miss(got, expected, m, part_frames);

    server.stop();
    ASSERT_TRUE(server.start()) << server.failure();
    Client again = server.client();
    ASSERT_TRUE(again.send(VOLUME, 0, 0xfffe, 0));
    auto kept = again.wait_for(VOLUME);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->p2, 50) << "the volume outlives the server";
}

// Listeners that stop reading cost the music nothing: every sample plays
// in its time, and each of them is dropped once it is its bound behind.
TEST_P(OneSink, ListenersThatStopReadingCostTheMusicNothing)
{
    queue_tracks({tone(443.3, 2 * rate), tone(621.7, 2 * rate), tone(829.1, 2 * rate)});
    server.set("LISTENER_LAG_SECONDS", "1");
    ASSERT_TRUE(server.start()) << server.failure();
    ASSERT_TRUE(rec.start(server.path("rec.raw"), GetParam().recorder_ms));
    std::vector<Client> stalled;
    for (int i = 0; i < 15; ++i) {
        stalled.push_back(server.client());
        ASSERT_TRUE(stalled.back().send(AUDIO, 0, 0, 0));
    }
    Client c = server.client();
    ASSERT_TRUE(c.send(GO, 0, 0, 0));
    for (size_t t = 0; t < parts.size(); ++t) ASSERT_TRUE(c.wait_for(PLIST_NOW, 20000)) << "track " << t + 1;
    wait_for_empty_queue(c);
    auto got = rec.stop_after(rate);
    std::vector<int16_t> expected = widened_stream(parts);
    StreamMatch m = match_stream(got, expected, rate / 4);
    EXPECT_EQ(m.first_miss, std::string::npos) << describe_miss(got, expected, m, part_frames);
    std::string log = server.log();
    size_t dropped = 0;
    for (size_t at = 0; (at = log.find("Audio listener ", at)) != std::string::npos; ++at) ++dropped;
    EXPECT_EQ(dropped, 15u) << log;
}

INSTANTIATE_TEST_SUITE_P(Sinks, OneSink, ::testing::Values(SinkCase{PulseServer::norewinds_sink, 20}), case_name);

INSTANTIATE_TEST_SUITE_P(Sinks, Handovers,
                         ::testing::Values(SinkCase{PulseServer::norewinds_sink, 5},
                                           SinkCase{PulseServer::norewinds_sink, 100},
                                           SinkCase{PulseServer::rewinds_sink, 5},
                                           SinkCase{PulseServer::rewinds_sink, 100}),
                         case_name);

}  // namespace
