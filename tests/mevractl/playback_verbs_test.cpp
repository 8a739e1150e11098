// mevractl's playback verbs against the real server playing through a
// private sound server: status, go, pause, skip, stop, now, the playing
// mode and the selection, and listen, whose own sound server records what
// the stream brought.
#include <gtest/gtest.h>

#include <cstdio>

#include "ctl_runner.h"
#include "harness/pulse_fixture.h"
#include "harness/server_root.h"
#include "harness/tones.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

// Track n sounds at pitches[n - 1], which lets a recording be traced back to track numbers: 1700
// Hz is track 3.
const std::vector<double> pitches = {1000, 1300, 1700, 2200};

class PlaybackVerbs : public ::testing::Test {
protected:
    // The sound server runs before any test calls start_server, so it is there when the music
    // server starts.
    void SetUp() override { ASSERT_TRUE(pulse.start()); }

    // Album 1: one track of each pitch, seconds long.
    void start_server(int seconds)
    {
        // The album and its sound files are in place before the server starts. The title count and
        // the loop below both come from pitches, so adding a pitch adds a track to both.
        server.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", static_cast<int>(pitches.size()), seconds));
        for (size_t t = 0; t < pitches.size(); ++t) {
            char name[32];
            // The file number counts from 1 while t counts from 0: t = 0 gives Media/0001_01.wav.
            snprintf(name, sizeof name, "Media/0001_%02zu.wav", t + 1);
            server.write_file(name, tone_wav(pitches[t], seconds));
        }
        ASSERT_TRUE(server.start()) << server.failure();
        // The watcher is connected before a test sends its first command, so it is there for the
        // announcements that follow.
        ASSERT_TRUE(watcher.connect(server.port()));
        ASSERT_GE(watcher.greet(), 0);
    }
    CtlResult ctl(std::vector<std::string> args) { return run_ctl(at(server.port(), std::move(args))); }
    // The next track the server announces as started.
    int next_started(int timeout_ms = 15000)
    {
        // Announcements with no track number are passed over, and each wait gets the full timeout
        // again. The result is the track alone, without its album; -1 means that nothing started
        // in time.
        while (auto m = watcher.wait_for(PLIST_NOW, timeout_ms))
            if (m->p3 >= 1) return static_cast<int>(m->p3);
        return -1;
    }

    // Members are destroyed in reverse order, so the watcher and the music server go before the
    // sound server they depend on.
    PulseServer pulse;
    ServerRoot server;
    Client watcher;
};

TEST_F(PlaybackVerbs, TransportAndStatusFollowWhatPlays)
{
    // Six seconds leave time for the status and pause checks while track 2 is still playing.
    start_server(6);
    ASSERT_EQ(ctl({"add", "1", "2"}).status, 0);
    ASSERT_EQ(ctl({"add", "1", "3"}).status, 0);
    auto idle = ctl({"--json", "status"});
    ASSERT_EQ(idle.status, 0) << idle.err;
    EXPECT_EQ(idle.json()["state"], "idle");
    EXPECT_EQ(idle.json()["mode"], "Jukebox");
    EXPECT_EQ(idle.json()["queue"]["length"], 2);

    auto go = ctl({"go"});
    ASSERT_EQ(go.status, 0) << go.err;
    // Status is read only after track 2 has been announced, so the checks below look at a playing
    // track and not at one about to start.
    ASSERT_EQ(next_started(), 2);
    auto playing = ctl({"--json", "status"}).json();
    EXPECT_EQ(playing["state"], "playing");
    EXPECT_EQ(playing["track"]["album"], 1);
    EXPECT_EQ(playing["track"]["track"], 2);
    EXPECT_EQ(playing["track"]["title"], "Tone 2");
    EXPECT_EQ(playing["track"]["album_title"], "Tones");
    EXPECT_LE(playing["track"]["remaining"].get<int>(), 6);
    auto text = ctl({"status"});
    EXPECT_NE(text.out.find("state:     playing\ntrack:     0001/02 Tone Artist - Tone 2\n"
                            "album:     Tone Artist - Tones\n"),
              std::string::npos)
        << text.out;

    // The same verb pauses and resumes, so the second call has to bring the state back to playing.
    ASSERT_EQ(ctl({"pause"}).status, 0);
    EXPECT_EQ(ctl({"--json", "status"}).json()["state"], "paused");
    ASSERT_EQ(ctl({"pause"}).status, 0);
    EXPECT_EQ(ctl({"--json", "status"}).json()["state"], "playing");

    // Skipped, track 2 gives way to the next in the queue; now brings
    // track 4 on at once.
    ASSERT_EQ(ctl({"skip"}).status, 0);
    EXPECT_EQ(next_started(), 3);
    auto now = ctl({"--json", "now", "1", "4"});
    ASSERT_EQ(now.status, 0) << now.err;
    // Track 3 was playing when now was sent, so the reply has to say that it was cut off.
    EXPECT_EQ(now.json()["skipped"], true);
    EXPECT_EQ(next_started(), 4);

    ASSERT_EQ(ctl({"stop"}).status, 0);
    // The track plays to its end and nothing follows.
    ASSERT_TRUE(watcher.wait_for(PLIST_UPDATE, 15000));
    // Asks up to 100 times, with a wait of up to 100 ms after each try. Running out of tries is no
    // failure in itself; the check after the loop decides.
    for (int i = 0; i < 100 && ctl({"--json", "status"}).json()["state"] != "idle"; ++i)
        watcher.silent_for(100);
    EXPECT_EQ(ctl({"--json", "status"}).json()["state"], "idle");
}

TEST_F(PlaybackVerbs, ModeAndSelectionAreSetAndRefused)
{
    start_server(1);
    // Two entries and one entry stand on either side of the minimum of two tracks that a selection
    // needs.
    server.write_file("PlayLists/Rock",
                      "00000010 0001/01 x - y [00:01]\n00000011 0001/02 x - y [00:01]\n");
    server.write_file("PlayLists/tiny", "00000010 0001/01 x - y [00:01]\n");
    EXPECT_EQ(ctl({"mode"}).out, "Jukebox\n");
    ASSERT_EQ(ctl({"mode", "RANDOM"}).status, 0);
    // The mode was given in capitals and is still recognised; the number for Random is 3.
    EXPECT_EQ(ctl({"--json", "mode"}).json()["mode_number"], 3);

    // The order of the cases matters: the two refusals come first, the third sets both selection
    // and mode, and the last two read back what it set. The playlist is asked for as "rock" and
    // reported under its file name, "Rock".
    struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"selection", "tiny"}, 1, "fewer than 2 tracks"},
        {{"selection", "jazz"}, 1, "there is no playlist jazz"},
        {{"selection", "rock", "--mode", "play-mixed"}, 0, "selection Rock"},
        {{"selection"}, 0, "Rock"},
        {{"mode"}, 0, "Play-Mixed"},
    };
    for (const auto& c : cases) {
        auto r = ctl(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.out << r.err;
        // Both output streams are searched together, so a case need not say whether its text is an
        // answer or an error.
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    }

    // Another client made itself the console: the mode is its own.
    Client console = server.client();
    ASSERT_TRUE(console.send(CONSOLE, 0, 0, 0));
    // The server's reply is awaited before the mode is tried, otherwise the command could arrive
    // before the console is in place.
    ASSERT_TRUE(console.wait_for(CONSOLE));
    auto refused = ctl({"mode", "mixed"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("console"), std::string::npos) << refused.err;
    EXPECT_EQ(ctl({"mode"}).out, "Console\n");
}

TEST_F(PlaybackVerbs, ListenPlaysTheStreamThroughTheLocalSoundServer)
{
    start_server(1);
    // Queued out of number order, so the recording shows that the queue was followed and not the
    // album.
    ASSERT_EQ(ctl({"add", "1", "3"}).status, 0);
    ASSERT_EQ(ctl({"add", "1", "1"}).status, 0);
    ASSERT_EQ(ctl({"add", "1", "2"}).status, 0);
    // The listener's own sound server, apart from the one the server
    // plays to, so that its recording holds only what the stream brought.
    PulseServer local;
    // Neither the recorder nor listen is told here which sound server to use; both are started
    // after this one.
    ASSERT_TRUE(local.start());
    MonitorRecorder recorder;
    ASSERT_TRUE(recorder.start(server.path("heard.raw")));
    CtlProcess listen;
    ASSERT_TRUE(listen.start(at(server.port(), {"--json", "listen"})));
    std::string line;
    // The first line shows that listen is ready. Starting playback before it could lose the
    // beginning of track 3.
    ASSERT_TRUE(listen.read_line(line)) << listen.err();
    EXPECT_NE(line.find("listening"), std::string::npos) << line;

    ASSERT_EQ(ctl({"go"}).status, 0);
    for (int t : {3, 1, 2}) ASSERT_EQ(next_started(), t);
    ASSERT_TRUE(watcher.wait_for(PLIST_UPDATE, 10000)) << "the third track has ended";
    auto runs = tone_runs(recorder.stop_after(44100 * 2));
    for (auto& r : runs) fprintf(stderr, "run %.0f %zu..%zu\n", r.freq, r.first, r.last);
    // The runs are matched to the nominal pitches, which is why the checks below can compare for
    // equality.
    auto heard = tones_heard(runs, pitches);
    // Stops the test here if tones are missing, as the lines below index the first three.
    ASSERT_GE(heard.size(), 3u);
    EXPECT_EQ(heard[0], pitches[2]);
    EXPECT_EQ(heard[1], pitches[0]);
    EXPECT_EQ(heard[2], pitches[1]);

    // An interrupt is the normal way to end listen, so it exits with 0 and prints a last line with
    // the seconds played. Three tracks of one second make 3 s, and the bound of 2.5 allows for
    // half a second less.
    EXPECT_EQ(listen.interrupt(), 0) << listen.err();
    ASSERT_TRUE(listen.read_line(line)) << listen.err();
    EXPECT_GE(nlohmann::json::parse(line)["seconds"].get<double>(), 2.5) << line;
}

}  // namespace

namespace {

TEST_F(PlaybackVerbs, AnImportedFolderIsPlayedByTheDj)
{
    start_server(1);
    std::string folder = server.path("incoming");
    // The two files differ in container, sample rate and channel count, so one album makes the
    // server play unlike sources in a row. The folder goes to the shell unquoted and must have no
    // spaces; a missing sox fails the assertion.
    ASSERT_EQ(system(("mkdir -p " + folder + " && sox -q -n -r 48000 -c 1 -b 16 " + folder +
                      "/a.flac synth 1.5 sine 440 && sox -q -n -r 22050 -c 2 -b 16 " + folder +
                      "/b.wav synth 1.5 sine 660")
                         .c_str()),
              0);
    // Import is given the server's root instead of its port, so it does not go through ctl. The
    // fixture's album is number 1, which makes this one number 2.
    auto imported = run_ctl({"--root", server.root(), "--json", "import", folder, "--artist", "Sine Band"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    ASSERT_EQ(imported.json()["albums"][0]["number"], 2);
    MonitorRecorder recorder;
    ASSERT_TRUE(recorder.start(server.path("rec.raw")));
    // With no track number the whole album is queued, hence the two starts awaited below.
    ASSERT_EQ(ctl({"add", "2"}).status, 0);
    ASSERT_EQ(ctl({"go"}).status, 0);
    for (int t : {1, 2}) ASSERT_EQ(next_started(), t);
    ASSERT_TRUE(watcher.wait_for(PLIST_UPDATE, 10000)) << "the second track has ended";
    auto heard = tones_heard(tone_runs(recorder.stop_after(44100)), {440, 660});
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[0], 440);
    EXPECT_EQ(heard[1], 660);
}

}  // namespace

namespace {

// The volume shown, set and moved, kept within 0..100; another client hears
// of each change.
TEST_F(PlaybackVerbs, VolumeIsShownSetAndMoved)
{
    start_server(1);
    // Each case starts from the volume the one before it left: 40 + 15 is 55, 55 - 70 is held at
    // 0, and 0 + 250 is held at 100. A step past the end is cut to the range, but a plain 101 is
    // refused with status 2 and changes nothing.
    const struct {
        std::vector<std::string> args;
        int status;
        int volume;  // what the server has afterwards
    } cases[] = {
        {{"volume"}, 0, 100},       {{"volume", "40"}, 0, 40},   {{"volume", "+15"}, 0, 55},
        {{"volume", "-70"}, 0, 0},  {{"volume", "+250"}, 0, 100}, {{"volume", "101"}, 2, 100},
        {{"volume", "loud"}, 2, 100}, {{"volume", "5x"}, 2, 100},
    };
    // The volume the watcher last knew. A message is awaited only when a case changes it, so
    // showing the volume or a refused value does not wait for one.
    int told = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = ctl(args);
        ASSERT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) EXPECT_EQ(r.json()["volume"], c.volume);
        if (c.volume != told) {
            auto m = watcher.wait_for(VOLUME);
            ASSERT_TRUE(m) << "the other client is told";
            EXPECT_EQ(m->p2, c.volume);
            told = c.volume;
        }
    }
}

}  // namespace
