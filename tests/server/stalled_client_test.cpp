// A client that stops reading while another edits an album over and over and
// the DJ plays: the control process never waits for it.  The music goes on
// (the recording of the null sink shows every handover), the stalled client
// is dropped, every other client is served and a new one is greeted.
#include <gtest/gtest.h>

#include <string>

#include "harness/pulse_fixture.h"
#include "harness/server_root.h"
#include "harness/tones.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

constexpr int queued_tracks = 8;

// A root whose queue holds queued_tracks tones of 2 s on alternate channels.
void queue_tones(ServerRoot& server)
{
    server.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", queued_tracks, 2));
    std::string queue;
    for (int t = 1; t <= queued_tracks; ++t) {
        char name[32], line[128];
        snprintf(name, sizeof name, "Media/0001_%02d.wav", t);
        server.write_file(name, tone_wav(1000 + 37 * t, 2.0, 12000, t % 2 ? 1 : 2));
        snprintf(line, sizeof line, "00000000 0001/%02d Tone Artist - Tone [00:02]\n", t);
        queue += line;
    }
    server.write_file("PlayLists/current.lst", queue);
}
// The DJ's handover target in this test, wider than the default so that a
// slow disk under the album writes (each one synced) is not taken for the
// client's doing.
constexpr const char* handover_ms = "600";

// An album of 99 offline entries with long names: about 16 KB of text in
// every broadcast of it.
std::string big_album()
{
    std::string text = "Editor\nMany Tracks\n99:00 - 00000000 0 00000000 0\n";
    for (int t = 1; t <= 99; ++t)
        text += std::string(60, 'E') + "\nTrack " + std::to_string(t) + std::string(50, 't') +
                "\n01:00 - 00000000 0 00000000 0\n";
    return text;
}

TEST(StalledClient, IsDroppedWhileTheMusicAndEveryOtherClientGoOn)
{
    PulseServer pulse;
    ASSERT_TRUE(pulse.start());
    ServerRoot server;
    queue_tones(server);
    std::string album = big_album();
    server.write_file("Data/cd0002", album);
    server.set("HANDOVER_MS", handover_ms);
    ASSERT_TRUE(server.start()) << server.failure();
    MonitorRecorder recorder;
    ASSERT_TRUE(recorder.start(server.path("rec.raw")));

    Client stalled = server.client(), editor = server.client(), watcher = server.client();
    ASSERT_TRUE(watcher.send(GO, 0, 0, 0));
    ASSERT_TRUE(watcher.wait_for(GO));

    // Edits until the stalled client has been dropped, and a few after.
    int started = 0, edits = 0, after_drop = -1;
    const std::string dropped = "Write to Socket failed (3) - No buffer space available";
    for (; edits < 3000 && after_drop < 20; ++edits) {
        ASSERT_TRUE(editor.send(ALBUM_WRITE, 0, 2, 0, album)) << edits;
        auto echo = editor.wait_for(ALBUM_WRITE);
        ASSERT_TRUE(echo) << "the editor is answered, edit " << edits;
        ASSERT_EQ(echo->text.size(), album.size());
        // The watcher hears of every edit, and of every track as it starts.
        for (;;) {
            auto m = watcher.read();
            ASSERT_TRUE(m) << "the watcher is served, edit " << edits;
            if (m->code == PLIST_NOW) ++started;
            if (m->code == ALBUM_WRITTEN && m->p2 == 2) break;
        }
        if (after_drop >= 0)
            ++after_drop;
        else if (server.log().find(dropped) != std::string::npos)
            after_drop = 0;
    }
    ASSERT_GE(after_drop, 0) << "the stalled client was never dropped after " << edits << " edits";
    // What the kernel still holds for it drains before the end arrives.
    EXPECT_TRUE(stalled.wait_closed(20000)) << "its connection is closed";
    Client newcomer;
    ASSERT_TRUE(newcomer.connect(server.port()));
    EXPECT_GT(newcomer.greet(), 0) << "a new client is greeted";

    // Every queued track plays, each one starting before the one before has
    // run dry.
    while (started < queued_tracks) {
        auto m = watcher.wait_for(PLIST_NOW, 10000);
        ASSERT_TRUE(m) << "track " << started + 1 << " never started";
        ++started;
    }
    auto rec = recorder.stop_after(44100 * 2 * 3);
    auto gaps = handover_gaps_ms(rec, queued_tracks);
    ASSERT_EQ(gaps.size(), static_cast<size_t>(queued_tracks - 1));
    for (size_t k = 0; k < gaps.size(); ++k)
        EXPECT_LE(gaps[k], 0.0) << "a gap between tracks " << k + 1 << " and " << k + 2;
}

// A listener that stops reading costs the music one bounded wait at most:
// the player that gives up on it ends its connection, so no later player
// waits for it again.
TEST(StalledListener, CostsTheMusicOneBoundedWaitAtMost)
{
    PulseServer pulse;
    ASSERT_TRUE(pulse.start());
    ServerRoot server;
    queue_tones(server);
    ASSERT_TRUE(server.start()) << server.failure();
    MonitorRecorder recorder;
    ASSERT_TRUE(recorder.start(server.path("rec.raw")));

    Client stalled = server.client(), watcher = server.client();
    ASSERT_TRUE(stalled.send(AUDIO, 0, 0, 0));
    ASSERT_TRUE(watcher.send(GO, 0, 0, 0));
    ASSERT_TRUE(watcher.wait_for(GO));
    int started = 0;
    while (started < queued_tracks) {
        auto m = watcher.wait_for(PLIST_NOW, 10000);
        ASSERT_TRUE(m) << "track " << started + 1 << " never started";
        ++started;
    }
    ASSERT_TRUE(watcher.wait_for(PLIST_UPDATE, 10000)) << "the last track has ended";
    EXPECT_TRUE(stalled.wait_closed(10000)) << "the stalled listener's connection is ended";

    // The tracks follow one another without a long pause, but for the one
    // wait of the player that gave up on the listener (a wait is the 2 s
    // bound; a glitch of a busy machine is far shorter).
    auto runs = tone_runs(recorder.stop_after(0));
    while (!runs.empty() && runs.back().freq == 0) runs.pop_back();
    int pauses = 0;
    for (size_t k = 1; k < runs.size(); ++k) pauses += runs[k].freq == 0 && runs[k].frames() > 44100;
    EXPECT_LE(pauses, 1) << "pauses in the music:\n" << describe(runs);
}

}  // namespace
