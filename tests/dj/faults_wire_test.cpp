// Faults the DJ survives while it plays: a child of each kind killed, and
// the sound server killed and started again in the middle of a track.  The
// recording of the null sink shows that the music goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "harness/proc_files.h"
#include "harness/pulse_fixture.h"
#include "harness/server_root.h"
#include "harness/tones.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

const std::vector<double> pitches = {1000, 1300, 1700, 2200, 2900};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string queue_line(int track)
{
    char line[128];
    snprintf(line, sizeof line, "00000000 0001/%02d Tone Artist                  - Tone %-24d [00:01]\n",
             track, track);
    return line;
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pulse.start()); }

    // Album 1: one track of each pitch, seconds[t] long.
    void tone_catalogue(const std::vector<double>& seconds)
    {
        server.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", static_cast<int>(seconds.size())));
        for (size_t t = 0; t < seconds.size(); ++t) {
            char name[32];
            snprintf(name, sizeof name, "Media/0001_%02zu.wav", t + 1);
            server.write_file(name, tone_wav(pitches[t], seconds[t]));
        }
    }
    // Marks every track of album 1 never to be chosen by the DJ, so that
    // every preparer is one of a queue entry.
    void never_picked()
    {
        std::string album = server.read_file("Data/cd0001");
        for (size_t at; (at = album.find(" - 00000000 1 ")) != std::string::npos;) album[at + 1] = 'N';
        server.write_file("Data/cd0001", album);
    }
    void queue(const std::vector<int>& tracks)
    {
        std::string text;
        for (int t : tracks) text += queue_line(t);
        server.write_file("PlayLists/current.lst", text);
    }
    // Starts the server with children of role held alive for a while.
    void start_holding(const std::string& role)
    {
        std::map<std::string, std::string> env = {
            {"LD_PRELOAD", MEVRA_HOLD_CHILD},
            {"MEVRA_TEST_HOLD", role},
            {"MEVRA_TEST_HOLD_MS", "1500"},
        };
        server.write_config();
        RunResult r = server.run({}, true, env);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // Waits for a child of role held at its start and kills it there; its
    // pid.  A held child has its kernel name already, not yet its command
    // line, and "~" as the last letter of the name while it is held.
    int held_child(const std::string& role)
    {
        std::string held = (server.name().substr(0, 5) + " " + role).substr(0, 14) + "~\n";
        for (int i = 0; i < 1000; ++i) {
            for (int pid : proc_pids())
                if (proc_file(pid, "comm") == held) return pid;
            sleep_ms(10);
        }
        return 0;
    }
    int kill_child(const std::string& role)
    {
        int pid = held_child(role);
        if (pid > 0) kill(pid, SIGKILL);
        return pid;
    }
    std::vector<double> heard(size_t extra_frames)
    {
        return tones_heard(tone_runs(recorder.stop_after(extra_frames * 2)), pitches);
    }

    PulseServer pulse;
    ServerRoot server;
    MonitorRecorder recorder;
};

TEST_F(Faults, APreparerKilledWhileATrackPlaysCostsOnlyItsTrack)
{
    tone_catalogue({3.0, 1.0, 1.0});
    never_picked();
    queue({1, 2, 3});
    start_holding("Prepare");
    ASSERT_TRUE(recorder.start(server.path("rec.raw")));
    Client c = server.client();
    ASSERT_TRUE(c.send(GO, 0, 0, 0));
    auto first = c.wait_for(PLIST_NOW, 10000);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->p3, 1);
    // A preparer of a later entry, held at its start while the first track
    // plays: usually entry 2's, but on a slow machine entry 2's may be past
    // its hold already, and entry 3's is the next held.  The log says which.
    ASSERT_GT(kill_child("Prepare"), 0);
    const std::string gave_up = "Prepare ended without TRACK_PREPARED: 0001/";
    ASSERT_TRUE(server.wait_for_log(gave_up)) << server.log();
    std::string log = server.log();
    int killed = atoi(log.c_str() + log.find(gave_up) + gave_up.size());
    ASSERT_TRUE(killed == 2 || killed == 3) << log;
    // The entry whose preparer died is passed over and the other one plays.
    auto next = c.wait_for(PLIST_NOW, 10000);
    ASSERT_TRUE(next) << "nothing played after the preparer was killed\n" << server.log();
    EXPECT_EQ(next->p3, 5 - killed);
    auto tones = heard(44100);
    ASSERT_GE(tones.size(), 2u);
    EXPECT_EQ(tones[0], pitches[0]);
    EXPECT_NE(tones[1], pitches[killed - 1]);
}

TEST_F(Faults, APickerKilledIsReplacedAndTheMusicComes)
{
    tone_catalogue({1.0, 1.0, 1.0});
    queue({});
    start_holding("Picking");
    ASSERT_TRUE(recorder.start(server.path("rec.raw")));
    Client c = server.client();
    ASSERT_TRUE(c.send(GO, 0, 0, 0));
    ASSERT_GT(kill_child("Picking"), 0);
    EXPECT_TRUE(server.wait_for_log("Picker ended without TRACK_PICKED"));
    auto now = c.wait_for(PLIST_NOW, 15000);
    ASSERT_TRUE(now) << "the next picker's choice plays\n" << server.log();
    auto tones = heard(44100);
    ASSERT_GE(tones.size(), 1u);
    EXPECT_NE(tones[0], 0.0);
}

TEST_F(Faults, TheSoundServerKilledMidTrackComesBackAndTheMusicResumes)
{
    tone_catalogue({6.0, 2.0, 2.0});
    queue({1, 2, 3});
    // The player starts the sound server again as it would start a real one.
    server.set("PULSEAUDIO_START", pulse.start_command());
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    ASSERT_TRUE(c.send(GO, 0, 0, 0));
    ASSERT_TRUE(c.wait_for(PLIST_NOW, 10000));
    sleep_ms(500);
    ASSERT_TRUE(pulse.kill_server());
    // The killed stream ends its player; the player of the next track
    // cannot open its stream, starts the server and reports PULSE_ERROR;
    // the DJ tries again and the music resumes.
    EXPECT_TRUE(server.wait_for_log("pa_simple_write() failed", 10000)) << server.log();
    EXPECT_TRUE(server.wait_for_log("pa_simple_new() failed: Connection refused - restarting", 10000))
        << server.log();
    for (int i = 0; i < 500 && !pulse.answers(); ++i) sleep_ms(20);
    ASSERT_TRUE(pulse.answers()) << "the player started the sound server again";
    // The player that restarted the server waits a while before its
    // report; the music is back within a few tracks' time.
    ASSERT_TRUE(recorder.start(server.path("rec.raw")));
    bool resumed = false;
    for (int i = 0; i < 40 && !resumed; ++i) {
        sleep_ms(500);
        std::ifstream f(server.path("rec.raw"), std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::vector<int16_t> rec(raw.size() / 2);
        memcpy(rec.data(), raw.data(), rec.size() * 2);
        for (double tone : tones_heard(tone_runs(rec), pitches)) resumed |= tone != 0.0;
    }
    recorder.stop();
    EXPECT_TRUE(resumed) << "a track of the catalogue plays again\n" << server.log();
}

}  // namespace

namespace {

// Listeners that register together while a track plays all hear it: the
// player's requests are queued, none is lost when they come at once.
TEST(Listeners, ManyRegisteringAtOnceAllHearThePlayingTrack)
{
    PulseServer pulse;
    ASSERT_TRUE(pulse.start());
    ServerRoot server;
    server.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", 1, 8));
    server.write_file("Media/0001_01.wav", tone_wav(1000, 8.0));
    server.write_file("PlayLists/current.lst", queue_line(1));
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    ASSERT_TRUE(c.send(GO, 0, 0, 0));
    ASSERT_TRUE(c.wait_for(PLIST_NOW, 10000));
    std::vector<Client> listeners;
    for (int i = 0; i < 12; ++i) listeners.push_back(server.client());
    for (Client& l : listeners) ASSERT_TRUE(l.send(AUDIO, 0, 0, 0));
    for (size_t i = 0; i < listeners.size(); ++i) {
        bool block = false;
        for (int n = 0; n < 50 && !block; ++n) {
            auto m = listeners[i].read(3000);
            ASSERT_TRUE(m) << "listener " << i << " hears nothing";
            block = m->code == AUDIO && m->text.size() == 17640;
        }
        EXPECT_TRUE(block) << "listener " << i;
    }
}

}  // namespace

// The player is held after its fork, before its handlers are in place, while
// each request that signals it arrives: the signal waits for the handler and
// does its work, where its default action used to end the player.
TEST_F(Faults, APlayerSignalledBeforeItsHandlersAreInPlaceLivesAndObeys)
{
    const struct {
        const char* name;
        std::vector<uint64_t> requests;  // codes sent while the player is held; none: a listener registers
    } cases[] = {
        {"skip", {SKIP}},
        {"pause and resume", {PAUSE, GO}},
        {"a listener", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tone_catalogue({2.0, 1.0});
        never_picked();
        queue({1, 2});
        start_holding("Player");
        Client control = server.client(), listener = server.client();
        ASSERT_TRUE(control.send(GO, 0, 0, 0));
        ASSERT_TRUE(control.wait_for(PLIST_NOW, 10000));
        ASSERT_GT(held_child("Player"), 0);
        if (c.requests.empty()) ASSERT_TRUE(listener.send(AUDIO, 0, 0, 0));
        for (uint64_t code : c.requests) ASSERT_TRUE(control.send(code, 0, 0, 0));
        if (c.requests.empty()) {
            auto block = listener.wait_for(AUDIO, 10000);  // the acknowledgement
            ASSERT_TRUE(block);
            block = listener.wait_for(AUDIO, 10000);
            ASSERT_TRUE(block) << "the listener hears the track\n" << server.log();
            EXPECT_FALSE(block->text.empty());
        }
        auto next = control.wait_for(PLIST_NOW, 15000);
        ASSERT_TRUE(next) << server.log();
        EXPECT_EQ(next->p3, 2);
        EXPECT_EQ(server.log().find("Player ended without TRACK_PLAYED"), std::string::npos) << server.log();
        server.stop();
    }
}
