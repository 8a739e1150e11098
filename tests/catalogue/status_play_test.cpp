// Track status and links while the DJ plays: the real server plays through
// a private sound server, and the recording of its null sink shows what
// really played, in which order.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "harness/pulse_fixture.h"
#include "harness/server_root.h"
#include "harness/tones.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

const std::vector<double> pitches = {1000, 1300, 1700};

class StatusPlay : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pulse.start()); }

    // Album 1, track t of pitches[t - 1] lasting seconds[t - 1].
    void tone_catalogue(const std::vector<double>& seconds)
    {
        server.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", (int)seconds.size()));
        for (size_t t = 0; t < seconds.size(); ++t)
            server.write_file(media(t + 1), tone_wav(pitches[t], seconds[t]));
    }
    static std::string media(size_t t)
    {
        char name[32];
        snprintf(name, sizeof name, "Media/0001_%02zu.wav", t);
        return name;
    }
    void queue(const std::vector<int>& tracks)
    {
        std::string text;
        for (int t : tracks) {
            char line[128];
            snprintf(line, sizeof line, "%8.8X 0001/%02d Tone Artist                  - Tone %-24d [00:01]\n", 0, t, t);
            text += line;
        }
        server.write_file("PlayLists/current.lst", text);
    }

    PulseServer pulse;
    ServerRoot server;
    MonitorRecorder recorder;
};

TEST_F(StatusPlay, OfflineOfThePlayingTrackSkipsItAndThrowsItAway)
{
    constexpr double long_track = 30;
    tone_catalogue({long_track, 1});
    // Track 2 plays only from the queue, so the DJ's own choice is track 1.
    std::string text = server.read_file("Data/cd0001");
    text[text.find("Tone 2\n") + 13] = 'N';
    server.write_file("Data/cd0001", text);
    queue({1, 2});
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    ASSERT_TRUE(recorder.start(server.path("rec.raw")));
    ASSERT_TRUE(c.send(GO, 0, 0, 0));
    ASSERT_TRUE(c.wait_for(GO));
    ASSERT_TRUE(c.wait_for(PLIST_NOW, 10000)) << "track 1 does not start";

    ASSERT_TRUE(c.send(OFFLINE, 0, 1, 1));
    auto r = c.wait_for(OFFLINE);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p2, 1);
    auto head = c.wait_for(PLIST_DELETE);
    ASSERT_TRUE(head) << "no answer for the queue";
    EXPECT_EQ(head->p2, 0xffff) << "the playing head stays in the queue until it has faded out";
    EXPECT_EQ(head->p3, 99);
    // The fade of the skip takes some seconds; then track 2 follows.
    ASSERT_TRUE(c.wait_for(PLIST_NOW, 20000)) << "track 2 does not follow";
    // Its end leaves the queue empty, and nothing follows: not the DJ's
    // choice of track 1 made before it went offline.
    std::optional<Reply> update;
    do update = c.wait_for(PLIST_UPDATE, 10000);
    while (update && !update->text.empty());
    ASSERT_TRUE(update) << "track 2 does not end";
    EXPECT_FALSE(c.wait_for(PLIST_NOW, 1000)) << "another track started";
    auto rec = recorder.stop();
    auto runs = tone_runs(rec);
    EXPECT_EQ(tones_heard(runs, pitches), (std::vector<double>{pitches[0], pitches[1]}));
    for (const ToneRun& run : runs) {
        if (run.freq == 0 || std::abs(run.freq - pitches[0]) >= 30) continue;
        EXPECT_LT(run.frames(), static_cast<size_t>(44100 * long_track * 2 / 3))
            << "track 1 played on instead of fading out";
    }

    EXPECT_FALSE(server.exists(media(1)));
    EXPECT_TRUE(server.exists(media(2)));
    EXPECT_EQ(server.read_file("PlayLists/current.lst"), "");
    std::string album = server.read_file("Data/cd0001");
    size_t track1 = album.find("Tone 1\n");
    ASSERT_NE(track1, std::string::npos);
    std::string third = album.substr(track1 + 7, album.find('\n', track1 + 7) - track1 - 7);
    EXPECT_EQ(third.substr(6, 1), "-") << third;
    EXPECT_EQ(third.substr(17, 1), "0") << "track 1 is not marked offline: " << third;
}

TEST_F(StatusPlay, ThePickOfALinkedTrackPlaysItsChainFromTheHeadInOrder)
{
    tone_catalogue({1, 1, 1});
    // Only track 1 may be picked; its chain 3, 1, 2 plays from the head.
    std::string album = server.read_file("Data/cd0001");
    for (const char* title : {"Tone 2\n", "Tone 3\n"}) album[album.find(title) + 13] = 'N';
    server.write_file("Data/cd0001", album);
    server.write_file("Links/0001_03", "0001 03 0001 01\n");
    server.write_file("Links/0001_01", "0001 03 0001 02\n");
    server.write_file("Links/0001_02", "0001 03 0000 00\n");
    server.set("TRACK_LINKING", "1");
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    ASSERT_TRUE(recorder.start(server.path("rec.raw")));
    ASSERT_TRUE(c.send(GO, 0, 0, 0));
    ASSERT_TRUE(c.wait_for(GO));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.wait_for(PLIST_NOW, 10000)) << i;
    auto rec = recorder.stop_after(44100 * 2 * 2);
    auto heard = tones_heard(tone_runs(rec), pitches);
    ASSERT_GE(heard.size(), 3u);
    EXPECT_EQ(heard[0], pitches[2]);
    EXPECT_EQ(heard[1], pitches[0]);
    EXPECT_EQ(heard[2], pitches[1]);
}

}  // namespace
