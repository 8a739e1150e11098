// The DJ end to end: the real server plays its queue and its picks through a
// private sound server, and the recording of the null sink shows what
// really played, in which order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <thread>

#include "harness/pulse_fixture.h"
#include "harness/server_root.h"
#include "harness/tones.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

// Track t plays pitches[t - 1]. Neighbours lie almost a third apart, far beyond the 30 Hz or 3
// percent allowed when a recorded tone is matched, so no run can be taken for two tracks.
const std::vector<double> pitches = {1000, 1300, 1700, 2200, 2900};
constexpr size_t frames_per_second = 44100;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Gives each test a sound server, a Master and a recorder. A test writes its catalogue and queue
// first, then starts the server and the recording, then sends GO; what it claims about the music
// is read from the recording and what it claims about the DJ from the messages, the log and the
// files.
class DjWire : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pulse.start()); }

    // Album 1: one track of each pitch, seconds[t] long (1 s when not given).
    void tone_catalogue(std::vector<double> seconds = {}, int amplitude = 12000)
    {
        // Lengths left out become one second: {12.0, 1.0} turns into 12, 1, 1, 1, 1.
        seconds.resize(pitches.size(), 1.0);
        server.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", static_cast<int>(pitches.size())));
        for (size_t t = 0; t < pitches.size(); ++t)
            server.write_file(media(static_cast<int>(t + 1)), tone_wav(pitches[t], seconds[t], amplitude));
    }
    static std::string media(int track)
    {
        char name[32];
        snprintf(name, sizeof name, "Media/0001_%02d.wav", track);
        return name;
    }
    static std::string queue_line(int track)
    {
        // The title and its padding fill 29 characters, so the bracketed time stands in the same
        // column as in the queue lines written out by hand elsewhere in these tests.
        char line[128];
        snprintf(line, sizeof line, "00000000 0001/%02d Tone Artist                  - Tone %-24d [00:01]\n",
                 track, track);
        return line;
    }
    // Writes the queue's file directly, without asking the server, so it is called before the
    // server starts.
    void queue(const std::vector<int>& tracks)
    {
        std::string text;
        for (int t : tracks) text += queue_line(t);
        server.write_file("PlayLists/current.lst", text);
    }
    void start_and_record()
    {
        // The recorder starts after the server but before any GO, so the first track is recorded
        // from its beginning.
        ASSERT_TRUE(server.start()) << server.failure();
        ASSERT_TRUE(recorder.start(server.path("rec.raw")));
    }
    void go(Client& c)
    {
        ASSERT_TRUE(c.send(GO, 0, 0, 0));
        auto ack = c.wait_for(GO);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->p2, 1);
    }
    // The tones in the recording, in order.
    std::vector<ToneRun> runs_after(size_t extra_frames)
    {
        // A frame is two samples, one for each channel, and the factor of 2 turns frames into
        // samples.
        auto rec = recorder.stop_after(extra_frames * 2);
        last_runs = tone_runs(rec);
        // The runs are kept so that heard_text() can describe them in a failure's message; it has
        // nothing to tell before runs_after() has been called.
        return last_runs;
    }
    // What the recording held, for a failure's message.
    std::string heard_text() const { return describe(last_runs); }
    std::vector<ToneRun> last_runs;
    // Adds up all runs near the pitch, since a pause or a short gap splits one track into several.
    // For 1000 Hz it takes what lies between 970 and 1030.
    static size_t sounding(const std::vector<ToneRun>& runs, double pitch)
    {
        size_t frames = 0;
        for (const ToneRun& r : runs)
            if (std::abs(r.freq - pitch) < 0.03 * pitch) frames += r.frames();
        return frames;
    }

    // The order matters at the end of a test: members go in reverse, so the recorder stops first,
    // then the Master, and the sound server both depend on goes last.
    PulseServer pulse;
    ServerRoot server;
    MonitorRecorder recorder;
};

TEST_F(DjWire, QueuePlaysInOrderThenThePickerTakesOver)
{
    tone_catalogue();
    queue({3, 1, 2});
    start_and_record();
    Client c = server.client(), other = server.client();
    go(c);
    // Every client hears of each track as it starts: the queue's three, then a pick.
    std::vector<int> started;
    // The fourth message is awaited too, because it shows the picker taking over once the three
    // queued tracks are used up. For PLIST_NOW, p2 is the album and p3 the track.
    for (int i = 0; i < 4; ++i) {
        auto now = other.wait_for(PLIST_NOW, 10000);
        ASSERT_TRUE(now) << i;
        EXPECT_EQ(now->p2, 1);
        started.push_back(static_cast<int>(now->p3));
    }
    EXPECT_EQ(std::vector<int>(started.begin(), started.begin() + 3), (std::vector<int>{3, 1, 2}));
    // The picker chose its track when the DJ started, from all five.
    EXPECT_TRUE(started[3] >= 1 && started[3] <= 5) << started[3];
    // (A pick of the last queued track joins its tone.)
    auto runs = runs_after(frames_per_second);
    auto heard = tones_heard(runs, pitches);
    ASSERT_GE(heard.size(), 3u) << describe(runs);
    EXPECT_EQ(std::vector<double>(heard.begin(), heard.begin() + 3),
              (std::vector<double>{pitches[2], pitches[0], pitches[1]}))
        << describe(runs);

    // The played tracks went into the history in order, and each counted.
    std::string history = server.read_file("history.hst");
    size_t p3 = history.find(" 0001/03 "), p1 = history.find(" 0001/01 "), p2 = history.find(" 0001/02 ");
    ASSERT_NE(p3, std::string::npos) << history;
    EXPECT_LT(p3, p1);
    EXPECT_LT(p1, p2);
    ASSERT_TRUE(c.send(TRACK_READ, 0, 1, 1));
    auto entry = c.wait_for(TRACK_READ);
    ASSERT_TRUE(entry);
    long played = 0;
    sscanf(entry->text.c_str() + entry->text.rfind(' '), "%ld", &played);
    // The count is the last field of the entry's text. It is at least 1 and not exactly 1, because
    // the picker may have chosen track 1 again after the queue ran out.
    EXPECT_GE(played, 1) << "its play count: " << entry->text;
}

TEST_F(DjWire, SkipFadesTheTrackOutAndTheNextFollows)
{
    // Loud, so the fade is short: about six seconds.
    tone_catalogue({12.0, 1.0}, 32000);
    queue({1, 2});
    start_and_record();
    Client c = server.client();
    go(c);
    ASSERT_TRUE(c.wait_for(PLIST_NOW, 5000));
    sleep_ms(500);
    // This client connects after the track has started, so the first PLIST_NOW it gets is the one
    // the skip causes and not the one for the start.
    Client other = server.client();
    ASSERT_TRUE(c.send(SKIP, 0, 0, 0));
    auto ack = c.wait_for(SKIP);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->p2, 1);
    auto told = other.wait_for(PLIST_NOW);
    ASSERT_TRUE(told);
    // The first number is the time left in seconds and the second the pause flag, as the pause
    // test reads them. A track of 12 seconds skipped after half a second would otherwise have more
    // than 8 left.
    EXPECT_EQ(told->text, "8 0 0\n");
    auto next = c.wait_for(PLIST_NOW, 15000);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->p3, 2);
    auto rec = recorder.stop_after(2 * frames_per_second * 2);
    auto runs = tone_runs(rec);
    auto heard = tones_heard(runs, pitches);
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[0], pitches[0]);
    EXPECT_EQ(heard[1], pitches[1]);
    // Half a second of play and a fade of about six seconds end well before 11 seconds, while the
    // whole track would last 12.
    EXPECT_LT(runs[0].frames(), 11 * frames_per_second) << "the track was cut short";
    // Its level falls, block by block, over its last seconds.  Its end is
    // that of its last run before the next track: on a loaded machine the
    // sound server may run dry for a moment and break the track in two.
    size_t end = 0;
    for (const ToneRun& r : runs) {
        if (std::abs(r.freq - pitches[1]) < 30) break;
        if (std::abs(r.freq - pitches[0]) < 30) end = r.last;
    }
    // Finds the loudest sample of the first channel in a tenth of a second, 4410 frames. At 1000
    // Hz that spans a hundred waves, so the result is the tone's level and not a chance point on
    // the wave. Widening to int before abs() keeps -32768 from overflowing.
    auto peak = [&](size_t from) {
        int p = 0;
        for (size_t f = from; f < from + 4410 && f < rec.size() / 2; ++f) p = std::max(p, std::abs(int{rec[2 * f]}));
        return p;
    };
    // This also guards the subtractions below: they are unsigned, and an end less than four
    // seconds into the recording would wrap round to a huge position.
    ASSERT_GT(end, 5 * frames_per_second);
    int early = peak(end - 4 * frames_per_second), late = peak(end - frames_per_second);
    // One second before the end the tone must be below 60 percent of its level four seconds before
    // the end: from 20000 it has to fall under 12000.
    EXPECT_LT(late, early * 6 / 10) << "early " << early << " late " << late;
}

TEST_F(DjWire, PauseHoldsTheMusicAndResumesWhereItStopped)
{
    tone_catalogue({4.0});
    queue({1});
    start_and_record();
    Client c = server.client();
    go(c);
    ASSERT_TRUE(c.wait_for(PLIST_NOW, 5000));
    sleep_ms(300);
    ASSERT_TRUE(c.send(PAUSE, 0, 0, 0));
    ASSERT_TRUE(c.wait_for(PAUSE));
    // The answer to GET_MODE is followed by a PLIST_NOW with the time left and the pause flag.
    // That message is how a client learns that the track is held.
    ASSERT_TRUE(c.send(GET_MODE, 0, 0, 0));
    ASSERT_TRUE(c.wait_for(GET_MODE));
    auto paused = c.wait_for(PLIST_NOW);
    ASSERT_TRUE(paused);
    int remaining = 0, flag = 0;
    sscanf(paused->text.c_str(), "%d %d", &remaining, &flag);
    EXPECT_EQ(flag, 1) << paused->text;
    EXPECT_LE(remaining, 4);
    // What the sound server holds plays out, then the pause is heard.
    sleep_ms(3500);
    ASSERT_TRUE(c.send(GO, 0, 0, 0));  // GO resumes a paused track as PAUSE does
    ASSERT_TRUE(c.wait_for(GO));
    ASSERT_TRUE(c.wait_for(PLIST_NOW, 10000)) << "the picker's next track";
    // The next track is told a little before it is heard: the end of this
    // one is still to come.
    auto runs = runs_after(frames_per_second / 4);
    // Only the runs of track 1 are kept, so that the first two can be compared even when the next
    // track is already in the recording.
    std::vector<ToneRun> tone;
    for (const ToneRun& r : runs)
        if (std::abs(r.freq - pitches[0]) < 30) tone.push_back(r);
    ASSERT_GE(tone.size(), 2u) << "a silence inside the track";
    // The silence between the two parts must last more than half a second, which is far longer
    // than a short gap on a loaded machine.
    EXPECT_GT(tone[1].first - tone[0].last, frames_per_second / 2);
    size_t total = sounding(runs, pitches[0]);
    // The parts together must make the track's four seconds, 176400 frames, give or take 6615.
    // Music dropped at the pause would fall short of that, and music repeated on resuming would go
    // over it.
    EXPECT_NEAR(static_cast<double>(total), 4.0 * frames_per_second, 0.15 * frames_per_second)
        << "nothing lost, nothing played twice";
}

// STOP is acknowledged at once, but the playing track runs to its end before the log says the DJ
// has stopped. The queue's file must then still name track 2, and the recording must hold track 1
// alone.
TEST_F(DjWire, StopEndsTheDjAfterThePlayingTrack)
{
    tone_catalogue({1.5, 1.0});
    queue({1, 2});
    start_and_record();
    Client c = server.client();
    go(c);
    ASSERT_TRUE(c.wait_for(PLIST_NOW, 5000));
    ASSERT_TRUE(c.send(STOP, 0, 0, 0));
    auto ack = c.wait_for(STOP);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->p2, 1);
    ASSERT_TRUE(server.wait_for_log("Mevra Stopped", 10000)) << server.log();
    sleep_ms(1500);  // the next track would have started by now
    auto heard = tones_heard(runs_after(frames_per_second / 2), pitches);
    EXPECT_EQ(heard, std::vector<double>{pitches[0]}) << heard_text();
    EXPECT_NE(server.log().find("Mevra Stopping"), std::string::npos);
    EXPECT_NE(server.read_file("PlayLists/current.lst").find(" 0001/02 "), std::string::npos)
        << "the next track waits in the queue";
}

TEST_F(DjWire, APlayerKilledMidTrackCountsAsPlayedAndTheNextStarts)
{
    // Twenty seconds leave no doubt about the cause: a next track that starts within the five
    // seconds allowed below can only follow from the kill.
    tone_catalogue({20.0, 1.0});
    queue({1, 2});
    start_and_record();
    Client c = server.client();
    go(c);
    ASSERT_TRUE(c.wait_for(PLIST_NOW, 5000));
    sleep_ms(500);
    auto players = server.pids_of("Player");
    // Exactly one player must be running before its process is killed, which also makes players[0]
    // valid.
    ASSERT_EQ(players.size(), 1u);
    kill(players[0], SIGKILL);
    auto next = c.wait_for(PLIST_NOW, 5000);
    ASSERT_TRUE(next) << "the next track starts long before the killed one would have ended";
    EXPECT_EQ(next->p3, 2);
    EXPECT_TRUE(server.wait_for_log("counted as played")) << server.log();
    auto runs = runs_after(frames_per_second);
    auto heard = tones_heard(runs, pitches);
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[0], pitches[0]);
    EXPECT_EQ(heard[1], pitches[1]);
    // The killed track stands in the history like one that ended by itself, so the log's "counted
    // as played" is borne out by the file.
    EXPECT_NE(server.read_file("history.hst").find(" 0001/01 "), std::string::npos);
}

TEST_F(DjWire, ThePlayingTrackHeadsTheQueueAndCannotBeDeleted)
{
    // Six seconds keep track 1 playing while the requests below are made; if it ended sooner, the
    // delete would no longer be refused. Nothing here is judged by ear, so no recording is made.
    tone_catalogue({6.0, 1.0, 1.0});
    queue({1, 2, 3});
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    go(c);
    ASSERT_TRUE(c.wait_for(PLIST_NOW, 5000));
    ASSERT_TRUE(c.send(PLIST_DELETE, 0, 1, 1, "current.lst"));
    auto refused = c.wait_for(PLIST_DELETE);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->p2, 0xffff);
    EXPECT_EQ(refused->p3, 99);
    // Asks for track 3 to play next. From 1, 2, 3 the queue becomes 1, 3, 2: the track goes behind
    // the playing one, not to the very front.
    ASSERT_TRUE(c.send(PLIST_NEXT, 0, 1, 3, "current.lst"));
    ASSERT_TRUE(c.wait_for(PLIST_NEXT));
    auto update = c.wait_for(PLIST_UPDATE);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->text, "0001 01\n0001 03\n0001 02\n") << "nothing goes before the playing track";
    // Track 2 is queued but not playing, so the same request that was refused for track 1
    // succeeds, with p2 0.
    ASSERT_TRUE(c.send(PLIST_DELETE, 0, 1, 2, "current.lst"));
    auto deleted = c.wait_for(PLIST_DELETE);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->p2, 0);
}

TEST_F(DjWire, AudioListenersReceiveWhatPlaysUntilTheyUnregister)
{
    tone_catalogue({3.0, 3.0});
    queue({1, 2});
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client(), listener = server.client();
    go(c);
    ASSERT_TRUE(c.wait_for(PLIST_NOW, 5000));
    // Takes in the broadcasts already on their way until 300 ms pass without one. The reads that
    // follow expect the acknowledgement as the very next message.
    while (listener.read(300)) {
    }
    ASSERT_TRUE(listener.send(AUDIO, 0, 0, 0));
    // The acknowledgement, then the blocks of the playing track.
    auto ack = listener.read();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->code, static_cast<uint64_t>(AUDIO));
    EXPECT_EQ(ack->p2, 1);
    EXPECT_TRUE(ack->text.empty());
    int blocks = 0;
    for (int i = 0; i < 5; ++i) {
        auto block = listener.read(5000);
        ASSERT_TRUE(block);
        ASSERT_EQ(block->code, static_cast<uint64_t>(AUDIO)) << "a listener gets no broadcasts";
        EXPECT_EQ(block->p2, 1);
        // A full block is a tenth of a second: 4410 frames of four bytes make 17640. One of the
        // five may be shorter, which is why four are enough below.
        if (block->text.size() == 17640) ++blocks;
    }
    EXPECT_GE(blocks, 4);
    // The next track streams to it too.
    ASSERT_TRUE(c.wait_for(PLIST_NOW, 10000));
    // The same code with p2 1 takes the listener off again; p2 0 put it on.
    ASSERT_TRUE(listener.send(AUDIO, 0, 1, 0));
    // Blocks already on their way arrive, then the stream stops; the
    // acknowledgement is among them.
    bool acknowledged = false;
    // Blocks and the acknowledgement share one code, and only the empty text tells them apart. The
    // bound of 200 messages ends the loop if no acknowledgement comes.
    for (int i = 0; i < 200 && !acknowledged; ++i) {
        auto m = listener.read(3000);
        ASSERT_TRUE(m);
        acknowledged = m->code == AUDIO && m->text.empty();
    }
    EXPECT_TRUE(acknowledged);
    sleep_ms(200);
    // Late blocks are taken in first, so that the silence checked next speaks of the stream itself
    // and not of what was still under way.
    while (listener.read(100)) {
    }
    EXPECT_TRUE(listener.silent_for(700)) << "the stream has stopped";
}

TEST_F(DjWire, StopServiceOrSigtermEndsTheServerAndTellsTheOthers)
{
    for (bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "STOP_SERVICE");
        // This server hides the fixture's own, and each way of stopping gets a fresh one, since a
        // stopped server cannot serve the second pass. go() works with it because it uses only the
        // client it is given.
        ServerRoot server;
        server.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", 1));
        server.write_file(media(1), tone_wav(pitches[0], 5.0, 12000));
        server.write_file("PlayLists/current.lst", queue_line(1));
        ASSERT_TRUE(server.start()) << server.failure();
        Client c = server.client(), other = server.client();
        go(c);
        ASSERT_TRUE(c.wait_for(PLIST_NOW, 5000));
        if (by_signal) {
            auto control = server.pids_of("Master");
            ASSERT_EQ(control.size(), 1u);
            kill(control[0], SIGTERM);
        } else {
            ASSERT_TRUE(c.send(STOP_SERVICE, 0, 0, 0));
            auto ack = c.wait_for(STOP_SERVICE);
            ASSERT_TRUE(ack);
            EXPECT_EQ(ack->p2, 1);
        }
        auto told = other.wait_for(SERVICE_STOPPED);
        ASSERT_TRUE(told);
        EXPECT_EQ(server.wait_server_exit(), 0);
        EXPECT_NE(server.log().find("Mevra service has been stopped"), std::string::npos);
        // Child processes may need a moment after the Master has gone, so they get up to two
        // seconds, 100 rounds of 20 ms, before the check.
        for (int i = 0; i < 100 && !server.server_pids().empty(); ++i) sleep_ms(20);
        EXPECT_TRUE(server.server_pids().empty()) << "no child outlives the server";
    }
}

}  // namespace

namespace {

TEST_F(DjWire, PlaylistModePicksFromTheSelectionPlaylist)
{
    tone_catalogue();
    server.write_file("PlayLists/sel", queue_line(2) + queue_line(4) + queue_line(5));
    server.set("PLAYING_MODE", "Playlist");
    start_and_record();
    Client c = server.client();
    // The selection is chosen before GO, so that the first pick is already made from it. No queue
    // is written, which leaves every track to the picker.
    ASSERT_TRUE(c.send(SET_PLIST, 0, 0, 0, "sel"));
    auto chosen = c.wait_for(SET_PLIST);
    ASSERT_TRUE(chosen);
    ASSERT_EQ(chosen->p2, 1);
    go(c);
    std::vector<int> picked;
    for (int i = 0; i < 3; ++i) {
        auto now = c.wait_for(PLIST_NOW, 10000);
        ASSERT_TRUE(now);
        picked.push_back(static_cast<int>(now->p3));
    }
    // Each pick takes a track of the list that has rested.
    std::sort(picked.begin(), picked.end());
    // Three picks from a list of three are all different, so once sorted they are the whole list.
    // The order they were picked in is left open.
    EXPECT_EQ(picked, (std::vector<int>{2, 4, 5}));
    auto heard = tones_heard(runs_after(frames_per_second / 2), pitches);
    ASSERT_GE(heard.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(heard[i] == pitches[1] || heard[i] == pitches[3] || heard[i] == pitches[4])
            << heard[i] << "\n" << heard_text();
}

TEST(DjSystem, RebootAndShutdownRunTheirConfiguredCommands)
{
    ServerRoot server;
    server.set("REBOOT_COMMAND", "echo reboot >> system-commands");
    server.set("SHUTDOWN_COMMAND", "echo shutdown >> system-commands");
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    for (int code : {REBOOT, SHUTDOWN}) {
        // The request carries a p3 and a text on purpose: the acknowledgement must come back with
        // p3 0 and no text, not as an echo of what was sent.
        ASSERT_TRUE(c.send(code, 0, 0, 5, "text"));
        auto ack = c.wait_for(code);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->p2, 1);
        EXPECT_EQ(ack->p3, 0);
        EXPECT_TRUE(ack->text.empty());
    }
    ASSERT_TRUE(c.greet() > 0) << "the server keeps serving until the system stops it";
    // The commands run beside the server, which does not wait for them.
    auto both_ran = [&] {
        std::string done = server.read_file("system-commands");
        return done == "reboot\nshutdown\n" || done == "shutdown\nreboot\n";
    };
    for (int i = 0; i < 500 && !both_ran(); ++i) sleep_ms(20);
    EXPECT_TRUE(both_ran()) << server.read_file("system-commands");
    EXPECT_NE(server.log().find("System going down for re-boot"), std::string::npos);
    EXPECT_NE(server.log().find("System is being shut down"), std::string::npos);
}

// The clock runs from 01:59:59 under faketime: the first scheduling step
// after two o'clock archives the log once, and no later one that night.
TEST(DjSystem, LogsAreArchivedOnceInTheTwoOClockHourWhileTheDjRuns)
{
    ServerRoot server;
    server.unset("ARCHIVE_HOUR");  // the default hour, two o'clock
    server.write_config();
    // The false clock starts at the given time and runs on from there. The monotonic clock is left
    // real, so waits and time limits keep their true length.
    std::map<std::string, std::string> env = {
        {"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"},
        {"FAKETIME", "@2026-12-18 01:59:59"},
        {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
    };
    ASSERT_EQ(server.run({"-s"}, true, env).status, 0);
    Client c = server.client();
    ASSERT_TRUE(c.greet() > 0);
    EXPECT_EQ(server.list_dir("Logs").size(), 0u) << "start-up found no log to archive";
    ASSERT_TRUE(c.send(GO, 0, 0, 0));
    ASSERT_TRUE(c.wait_for(GO));
    EXPECT_EQ(server.list_dir("Logs").size(), 0u) << "still one o'clock";
    // The clock stood one second before two, so 1.2 seconds carry it past the hour. The three GOs
    // after it each give the DJ a reason to take a scheduling step, and still only one archive may
    // appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send(GO, 0, 0, 0));
        ASSERT_TRUE(c.wait_for(GO));
    }
    auto archives = server.list_dir("Logs");
    ASSERT_EQ(archives.size(), 1u);
    // The archive's name begins with year, month, day and hour in two digits each: 26, 12, 18 and
    // 02.
    EXPECT_EQ(archives[0].substr(0, 8), "26121802");
    std::string old = server.read_file("Logs/" + archives[0]);
    EXPECT_NE(old.find("Started Master"), std::string::npos);
    EXPECT_NE(old.find("Logs Archived"), std::string::npos);
    // Offset 18 means that only the time stamp of the first line stands before the words.
    EXPECT_EQ(server.log().find("Logs archived"), 18u) << "the fresh log begins with it:\n" << server.log();
}

}  // namespace

namespace {

// Online tracks that may not be picked: the picker ends without a pick, and
// no other starts until the catalogue changes.
TEST_F(DjWire, APickThatFindsNothingWaitsForTheCatalogueToChange)
{
    // Changes the mark of each matching track from "-" to "U". The loop ends because a changed
    // line no longer fits the search, and both texts are three characters long, so the columns
    // stay as they were.
    std::string album = tone_album("Tone Artist", "Tones", 2);
    for (size_t at; (at = album.find(" - 00000000 1 ")) != std::string::npos;)
        album.replace(at, 3, " U ");
    server.write_file("Data/cd0001", album);
    server.write_file(media(1), tone_wav(pitches[0], 1.0));
    server.write_file(media(2), tone_wav(pitches[1], 1.0));
    start_and_record();
    Client c = server.client();
    go(c);
    ASSERT_TRUE(server.wait_for_log("No track could be picked"));
    // GO sent again must not start another picker. The first and last places of the message in the
    // log are then the same, which means it was written once.
    for (int i = 0; i < 3; ++i) go(c);
    sleep_ms(300);
    std::string log = server.log();
    EXPECT_EQ(log.find("No track could be picked"), log.rfind("No track could be picked"))
        << "picked once only:\n" << log;
    EXPECT_TRUE(server.pids_of("Picking").empty());

    // Track 2 becomes normal: the DJ picks it and plays it.
    std::string normal = album;
    // The last " U " in the text belongs to track 2, so track 1 stays barred and the coming pick
    // has only one possible result. No GO follows: the written album alone must set the DJ picking
    // again.
    normal.replace(normal.rfind(" U "), 3, " - ");
    ASSERT_TRUE(c.send(ALBUM_WRITE, 0, 1, 0, normal));
    auto now = c.wait_for(PLIST_NOW, 5000);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->p3, 2);
    auto heard = tones_heard(runs_after(frames_per_second), pitches);
    EXPECT_EQ(heard, std::vector<double>{pitches[1]}) << heard_text();
}

}  // namespace

namespace {

// Temporary albums live while the queue wants their tracks: after a track
// has played, those the queue no longer names are removed, files and all.
TEST_F(DjWire, TemporaryAlbumsGoOnceTheQueueNoLongerWantsThem)
{
    tone_catalogue();
    // Two temporary albums: the queue names 9000 and not 9001. The first may go only after its
    // track has played, the second has no claim to stay, and album 1 must outlive both.
    server.write_file("Data/cd9000", tone_album("Guest", "Borrowed", 1));
    server.write_file("Media/9000_01.wav", tone_wav(pitches[3], 1.0));
    server.write_file("Data/cd9001", tone_album("Guest", "Unwanted", 1));
    server.write_file("Media/9001_01.wav", tone_wav(pitches[4], 1.0));
    server.write_file("PlayLists/current.lst",
                      "00000000 9000/01 Guest                        - Tone 1                        [00:01]\n" +
                          queue_line(1));
    start_and_record();
    Client c = server.client();
    go(c);
    std::vector<int64_t> deleted;
    for (int i = 0; i < 2; ++i) {
        auto gone = c.wait_for(ALBUM_DELETED, 10000);
        ASSERT_TRUE(gone) << i;
        deleted.push_back(gone->p2);
    }
    // The two deletions may be told in either order, so the numbers are sorted before they are
    // compared.
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<int64_t>{9000, 9001}));
    EXPECT_FALSE(server.exists("Data/cd9000"));
    EXPECT_FALSE(server.exists("Media/9000_01.wav")) << "a temporary track's file goes once played";
    EXPECT_FALSE(server.exists("Data/cd9001"));
    EXPECT_FALSE(server.exists("Media/9001_01.wav"));
    EXPECT_TRUE(server.exists("Data/cd0001"));
    auto heard = tones_heard(runs_after(frames_per_second), pitches);
    ASSERT_FALSE(heard.empty()) << heard_text();
    // The guest's tone comes first in the recording, which shows that its file was played before
    // it was removed.
    EXPECT_EQ(heard[0], pitches[3]) << heard_text();
}

}  // namespace
