// Real MPD clients that nobody here wrote, against the gateway and a real
// server: mpc, python-mpd and ncmpcpp (driven in tmux).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>

#include "mpd/mpd_fixture.h"
#include "server/message.h"

namespace mevra_test {
namespace {

using Clock = std::chrono::steady_clock;

// Runs check until it holds or the time is up; true when it held.  The
// events waited for here come from the player, which runs at its own pace.
bool eventually(const std::function<bool()>& check, int timeout_ms = 60000)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return check();
}

TEST(MpdClients, PythonMpdGetsTheRepliesAndErrorsOfItsCommands)
{
    if (run_program({"/usr/bin/python3", "-c", "import mpd"}).status != 0)
        GTEST_SKIP() << "python3-mpd is missing (scripts/install-deps.sh installs it)";
    MpdJukebox box;
    ASSERT_TRUE(box.start()) << box.failure();
    ProgramRun run = run_program({"/usr/bin/python3", MEVRA_MPD_PYTHON_TESTS, std::to_string(box.port())}, 120000);
    EXPECT_EQ(run.status, 0) << run.out << run.err << box.gateway->log();
}

// Runs change again and again until the idle client's run has ended: the
// idle must be waiting before a change can wake it, and nothing tells when
// mpc has sent it, so the change is repeated until one does.
bool wakes(std::future<ProgramRun>& idle, const std::function<void()>& change)
{
    for (int i = 0; i < 200; ++i) {
        change();
        if (idle.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) return true;
    }
    return false;
}

TEST(MpdClients, MpcRunsTheJukebox)
{
    if (!have_program("mpc")) GTEST_SKIP() << "mpc is missing (scripts/install-deps.sh installs it)";
    MpdJukebox box;
    ASSERT_TRUE(box.start()) << box.failure();
    auto out = [&](const std::vector<std::string>& args) {
        ProgramRun r = box.mpc(args);
        EXPECT_EQ(r.status, 0) << "mpc";
        for (const auto& a : args) std::cerr << a << ' ';
        std::cerr << "\n" << r.out << r.err;
        return r.out;
    };

    EXPECT_NE(out({"status"}).find("consume: on"), std::string::npos);
    EXPECT_EQ(out({"ls"}), "Demo Ensemble\nTest Pattern\nEvening\n");
    EXPECT_EQ(out({"ls", "Test Pattern"}), "Test Pattern/Fifths\n");
    EXPECT_EQ(out({"search", "any", "fifths"}),
              "Test Pattern/Fifths/01 Tone D3.wav\nTest Pattern/Fifths/02 Tone A3.wav\n");
    EXPECT_EQ(out({"search", "title", "TONE e"}), "Demo Ensemble/Tones in C/02 Tone E3.wav\n");
    EXPECT_EQ(out({"list", "album"}), "Fifths\nTones in C\n\xc3\x89vening Tones\n");

    // idle wakes when another client adds.
    auto idle = std::async(std::launch::async, [&] { return box.mpc({"idle", "playlist"}); });
    bool added = false;
    ASSERT_TRUE(wakes(idle, [&] {
        if (added)
            out({"clear"});
        else
            out({"add", "Test Pattern/Fifths/01 Tone D3.wav"});
        added = !added;
    })) << "mpc idle did not wake";
    EXPECT_EQ(idle.get().out, "playlist\n");
    out({"clear"});
    out({"add", "Demo Ensemble/Tones in C"});
    EXPECT_EQ(out({"playlist"}), "Demo Ensemble - Tone C3\nDemo Ensemble - Tone E3\nDemo Ensemble - Tone G3\n");

    // Play: the DJ starts on the head of the queue.
    out({"play"});
    auto status_has = [&](const std::string& text) {
        return [&box, text] { return box.mpc({"status"}).out.find(text) != std::string::npos; };
    };
    ASSERT_TRUE(eventually(status_has("[playing] #1/3"))) << box.mpc({"status"}).out;
    EXPECT_NE(out({"current"}).find("Tone C3"), std::string::npos);
    EXPECT_NE(out({"pause"}).find("[paused]"), std::string::npos);
    EXPECT_NE(out({"play"}).find("[playing]"), std::string::npos);

    // next skips with a fade; the next track then plays and the one skipped
    // has left the queue, as every played track does.
    out({"next"});
    ASSERT_TRUE(eventually([&] { return box.mpc({"current"}).out.find("Tone E3") != std::string::npos; }))
        << box.mpc({"status"}).out;
    EXPECT_EQ(out({"playlist"}), "Demo Ensemble - Tone E3\nDemo Ensemble - Tone G3\n");

    // The server's volume; what Mevra has not: a way back, seeking.
    ProgramRun volume = box.mpc({"volume", "50"});
    EXPECT_EQ(volume.status, 0) << volume.err;
    EXPECT_NE(volume.out.find("volume: 50%"), std::string::npos) << volume.out;
    EXPECT_NE(box.mpc({"volume", "-10"}).out.find("volume: 40%"), std::string::npos);
    EXPECT_NE(box.mpc({"prev"}).status, 0);
    ProgramRun seek = box.mpc({"seek", "10"});
    EXPECT_NE(seek.status, 0);
    EXPECT_NE(seek.err.find("Not seekable"), std::string::npos) << seek.err;

    out({"stop"});
    EXPECT_NE(out({"status"}).find("[playing]"), 0u);
    EXPECT_EQ(out({"status"}).find("[playing]"), std::string::npos);
}

// ncmpcpp on a private tmux server: keys in with send-keys, the screen
// out with capture-pane.
class Tmux {
public:
    Tmux() : socket_("mevra-mpd-" + std::to_string(getpid())) {}
    ~Tmux() { tmux({"kill-server"}); }
    ProgramRun tmux(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"tmux", "-L", socket_});
        return run_program(args, 30000);
    }
    std::string screen() { return tmux({"capture-pane", "-p", "-t", "mpd"}).out; }
    bool shows(const std::string& text, int timeout_ms = 30000)
    {
        return eventually([&] { return screen().find(text) != std::string::npos; }, timeout_ms);
    }
    void keys(const std::string& k) { tmux({"send-keys", "-t", "mpd", k}); }

private:
    std::string socket_;
};

TEST(MpdClients, NcmpcppShowsTheQueueAndTheLibraryAndPlaysATrack)
{
    if (!have_program("ncmpcpp") || !have_program("tmux") || !have_program("mpc"))
        GTEST_SKIP() << "ncmpcpp, tmux or mpc is missing (scripts/install-deps.sh installs them)";
    MpdJukebox box;
    ASSERT_TRUE(box.start()) << box.failure();
    ASSERT_EQ(box.mpc({"add", "Test Pattern/Fifths"}).status, 0);
    ASSERT_EQ(box.mpc({"add", "Demo Ensemble/Tones in C/03 Tone G3.wav"}).status, 0);

    char home[] = "/tmp/mevra-ncmpcpp-XXXXXX";
    ASSERT_TRUE(mkdtemp(home));
    Tmux t;
    std::string command = std::string("env HOME=") + home + " TERM=xterm ncmpcpp --host 127.0.0.1 --port " +
                          std::to_string(box.port());
    ASSERT_EQ(t.tmux({"new-session", "-d", "-s", "mpd", "-x", "160", "-y", "40", command}).status, 0);
    // It connects and shows the queue.
    ASSERT_TRUE(t.shows("Tone A3")) << t.screen() << box.gateway->log();
    EXPECT_NE(t.screen().find("Tone G3"), std::string::npos) << t.screen();

    // Enter on the first entry plays it.
    t.keys("Enter");
    ASSERT_TRUE(eventually([&] { return box.mpc({"status"}).out.find("[playing]") != std::string::npos; }))
        << t.screen() << box.mpc({"status"}).out;
    EXPECT_NE(box.mpc({"current"}).out.find("Tone D3"), std::string::npos);
    ASSERT_TRUE(t.shows("Playing")) << t.screen();

    // The browser: the artists' folders.
    t.keys("2");
    ASSERT_TRUE(t.shows("Demo Ensemble")) << t.screen();
    EXPECT_NE(t.screen().find("Test Pattern"), std::string::npos) << t.screen();
    // The media library: artists, and the albums of the one chosen.
    t.keys("4");
    ASSERT_TRUE(t.shows("Tones in C")) << t.screen();
    t.keys("q");
    run_program({"rm", "-rf", home});
}

}  // namespace
}  // namespace mevra_test

namespace mevra_test {
namespace {

// The server tells no one of a pause: the gateway finds it when it asks,
// and its idle clients hear of it.
TEST(MpdClients, APauseByAnotherClientOfTheServerWakesIdle)
{
    if (!have_program("mpc")) GTEST_SKIP() << "mpc is missing (scripts/install-deps.sh installs it)";
    MpdJukebox box;
    ASSERT_TRUE(box.start()) << box.failure();
    ASSERT_EQ(box.mpc({"add", "Test Pattern/Fifths"}).status, 0);
    ASSERT_EQ(box.mpc({"play"}).status, 0);
    MpdClient c;
    ASSERT_EQ(c.connect(box.port()), "OK MPD 0.23.0");
    ASSERT_TRUE(eventually([&] { return MpdClient::field(c.command("status"), "state") == "play"; }));
    Client other = box.root.client();
    ASSERT_TRUE(other.send(PAUSE, 0, 0, 0));
    ASSERT_TRUE(other.wait_for(PAUSE));
    // Waits in idle until a player change shows the pause.
    bool paused = false;
    for (int i = 0; i < 20 && !paused; ++i) {
        ASSERT_EQ(c.command("idle player", 30000).substr(0, 16), "changed: player\n");
        paused = MpdClient::field(c.command("status"), "state") == "pause";
    }
    EXPECT_TRUE(paused);
}

}  // namespace
}  // namespace mevra_test
