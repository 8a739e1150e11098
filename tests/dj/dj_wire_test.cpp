// The DJ end to end: the real server plays its queue and its picks through a
// private sound server, and the recording of the null sink shows what
// really played, in which order.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include "harness/pulse_fixture.h"
#include "harness/server_root.h"
#include "harness/tones.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

const std::vector<double> pitches = {1000, 1300, 1700, 2200, 2900};

class DjWire : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pulse.start()); }

    // Album 1 with one track of each pitch, seconds long each.
    void tone_catalogue(double seconds = 1.0)
    {
        server.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", static_cast<int>(pitches.size()),
                                                    static_cast<int>(seconds + 0.5)));
        for (size_t t = 0; t < pitches.size(); ++t) {
            char name[32];
            snprintf(name, sizeof name, "Media/0001_%02zu.wav", t + 1);
            server.write_file(name, tone_wav(pitches[t], seconds));
        }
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

TEST_F(DjWire, QueuePlaysInOrderThenThePickerTakesOver)
{
    tone_catalogue();
    queue({3, 1, 2});
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    ASSERT_TRUE(recorder.start(server.path("rec.raw")));
    ASSERT_TRUE(c.send(GO, 0, 0, 0));
    ASSERT_TRUE(c.wait_for(GO));
    // Three queued tracks, then at least one pick.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.wait_for(PLIST_NOW, 10000)) << i;
    auto rec = recorder.stop_after(44100 * 2 * 2);
    auto runs = tone_runs(rec);
    for (auto& r : runs) fprintf(stderr, "run %.0f %zu..%zu (%zu)\n", r.freq, r.first, r.last, r.frames());
    auto heard = tones_heard(runs, pitches);
    ASSERT_GE(heard.size(), 4u);
    EXPECT_EQ(heard[0], pitches[2]);
    EXPECT_EQ(heard[1], pitches[0]);
    EXPECT_EQ(heard[2], pitches[1]);
    fprintf(stderr, "log:\n%s\n", server.log().c_str());
}

}  // namespace
