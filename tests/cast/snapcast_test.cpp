// Two rooms through Snapcast: mevra-cast feeds a snapserver's tcp source;
// two snapclients play into two private sound servers; what each room
// recorded holds the tones the house played, in order, and Snapcast's
// JSON-RPC shows the title of what plays.  Snapcast's play, pause and skip
// reach the house.
#include <gtest/gtest.h>

#include <csignal>

#include "cast/cast_fixture.h"
#include "client/modes.h"
#include "harness/pulse_fixture.h"
#include "harness/tones.h"
#include "server/message.h"

namespace mevra_test {
namespace {

// Album 0001 gets one track per pitch, and track t plays pitches[t - 1], so a frequency heard in a
// recording names the track it came from. The pitches of one album must therefore differ.
void write_tone_album(ServerRoot& root, const std::vector<double>& pitches, double seconds)
{
    // The album text takes whole seconds, so the length is rounded to the nearest: 1.5 becomes 2
    // and 10 stays 10. The wav files below keep the exact length.
    root.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", static_cast<int>(pitches.size()),
                                              static_cast<int>(seconds + 0.5)));
    for (size_t t = 1; t <= pitches.size(); ++t) {
        char name[32];
        snprintf(name, sizeof name, "Media/0001_%02zu.wav", t);
        root.write_file(name, tone_wav(pitches[t - 1], seconds));
    }
}

std::string settings_for(const ServerRoot& root, int snap_source_port)
{
    return "SERVER = 127.0.0.1:" + std::to_string(root.port()) + "\nSNAPCAST_TCP = 127.0.0.1:" +
           std::to_string(snap_source_port) + "\n";
}

// The track that starts playing next, from the PLIST_NOW of its start.
std::optional<std::pair<int, int>> next_start(Client& watcher, int timeout_ms = 20000)
{
    // The timeout holds for one wait, not for the whole loop: each PLIST_NOW that is passed over
    // starts it anew.
    for (;;) {
        auto m = watcher.wait_for(PLIST_NOW, timeout_ms);
        if (!m) return std::nullopt;
        // p2 is the album and p3 the track. A PLIST_NOW with track 0 or with NO_ALBUM names no
        // track, and is passed over.
        if (m->p3 >= 1 && m->p2 != NO_ALBUM) return std::pair{static_cast<int>(m->p2), static_cast<int>(m->p3)};
    }
}

std::string stream_title(SnapServer& snap)
{
    // No status, no metadata and no title all give an empty string, so callers can poll this
    // before anything has played.
    auto s = snap.stream_status();
    if (!s) return "";
    json meta = (*s)["properties"].value("metadata", json::object());
    return meta.value("title", "");
}

// The queue order 3, 1, 2 is not the album's, so playing the album straight through would fail. It
// is checked twice: in the starts the server announces and in the tones each room recorded.
TEST(Snapcast, TwoRoomsPlayTheHouseInOrderAndSnapcastKnowsTheTitle)
{
    PulseServer house;
    ASSERT_TRUE(house.start());
    ServerRoot root;
    const std::vector<double> pitches = {700, 1100, 1600};
    write_tone_album(root, pitches, 1.5);
    ASSERT_TRUE(root.start()) << root.failure();

    PulseServer room_a, room_b;
    ASSERT_TRUE(room_a.start());
    ASSERT_TRUE(room_b.start());
    CastDir dir;
    // The server object comes before the cast program because the cast settings need its source
    // port.
    SnapServer snap(dir, dir.file("cast.cfg"));
    CastProgram cast(dir, settings_for(root, snap.source_port()));
    ASSERT_TRUE(snap.start()) << snap.log();
    ASSERT_TRUE(cast.start());

    SnapClient a, b;
    ASSERT_TRUE(a.start(snap, "room-a", room_a.server(), dir.file("room-a.log")));
    ASSERT_TRUE(b.start(snap, "room-b", room_b.server(), dir.file("room-b.log")));
    // Both rooms must be connected before the music starts, or a late one would miss the beginning
    // and its first three tones would be the wrong ones.
    ASSERT_TRUE(wait_until([&] { return snap.connected_clients() == 2; }, 15000)) << snap.log();
    // The feed runs (silence while the house is quiet) before the music starts.
    ASSERT_TRUE(wait_until([&] {
        auto s = snap.stream_status();
        return s && s->value("status", "") == "playing";
    }, 15000)) << cast.log() << snap.log();

    MonitorRecorder rec_a, rec_b;
    // A PulseAudio client finds its server through PULSE_SERVER, so the variable is set to a room
    // just before that room's recorder starts. It is process-wide, hence the return to the house
    // once both recorders run.
    setenv("PULSE_SERVER", room_a.server().c_str(), 1);
    ASSERT_TRUE(rec_a.start(dir.file("room-a.raw")));
    setenv("PULSE_SERVER", room_b.server().c_str(), 1);
    ASSERT_TRUE(rec_b.start(dir.file("room-b.raw")));
    setenv("PULSE_SERVER", house.server().c_str(), 1);

    Client watcher = root.client();
    for (int t : {3, 1, 2}) ASSERT_TRUE(watcher.send(PLIST_ADD, 0, 1, t, "current.lst"));
    ASSERT_TRUE(watcher.send(GO, 0, 0, 0));
    auto first = next_start(watcher);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (std::pair{1, 3}));
    // The control script tells Snapcast, which shows it to every client.
    EXPECT_TRUE(wait_until([&] { return stream_title(snap) == "Tone 3"; }, 10000)) << stream_title(snap);
    auto s = snap.stream_status();
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["properties"]["metadata"].value("artist", json::array()), json::array({"Tone Artist"}));
    EXPECT_EQ((*s)["properties"]["metadata"].value("album", ""), "Tones");
    EXPECT_EQ((*s)["properties"].value("playbackStatus", ""), "playing");

    std::vector<std::pair<int, int>> started = {*first};
    // Three tracks are queued but four starts are awaited: the fourth shows that the third is
    // over. Which track it is does not matter, so started[3] is not compared.
    while (started.size() < 4) {
        auto next = next_start(watcher);
        ASSERT_TRUE(next) << started.size();
        started.push_back(*next);
    }
    EXPECT_EQ(started[1], (std::pair{1, 1}));
    EXPECT_EQ(started[2], (std::pair{1, 2}));
    ASSERT_TRUE(watcher.send(STOP, 0, 0, 0));

    // Snapcast plays a second behind the house (its buffer); three more
    // seconds of each room hold the end of the third track.
    for (MonitorRecorder* rec : {&rec_a, &rec_b}) {
        std::vector<ToneRun> runs = tone_runs(rec->stop_after(3 * 44100 * 2));
        std::vector<double> heard = tones_heard(runs, pitches);
        ASSERT_GE(heard.size(), 3u) << describe(runs);
        // Only the first three tones count, as the fourth track may be in the recording too. Queue
        // order 3, 1, 2 means 1600, 700, 1100 Hz.
        EXPECT_EQ(std::vector<double>(heard.begin(), heard.begin() + 3),
                  (std::vector<double>{pitches[2], pitches[0], pitches[1]}))
            << describe(runs);
    }
}

// The same path as with two rooms, but the settings name a pipe under SNAPCAST_PIPE where the
// other tests give a port under SNAPCAST_TCP.
TEST(Snapcast, APipeSourceIsFedLikeATcpOne)
{
    PulseServer house;
    ASSERT_TRUE(house.start());
    ServerRoot root;
    const std::vector<double> pitches = {650, 1250};
    write_tone_album(root, pitches, 1.5);
    ASSERT_TRUE(root.start()) << root.failure();
    PulseServer room;
    ASSERT_TRUE(room.start());
    CastDir dir;
    SnapServer snap(dir, dir.file("cast.cfg"), true);
    CastProgram cast(dir, "SERVER = 127.0.0.1:" + std::to_string(root.port()) + "\nSNAPCAST_PIPE = " +
                              snap.pipe_path() + "\n");
    ASSERT_TRUE(snap.start()) << snap.log();
    ASSERT_TRUE(cast.start());
    SnapClient client;
    ASSERT_TRUE(client.start(snap, "room", room.server(), dir.file("room.log")));
    ASSERT_TRUE(wait_until([&] { return snap.connected_clients() == 1; }, 15000)) << snap.log();
    ASSERT_TRUE(wait_until([&] {
        auto s = snap.stream_status();
        return s && s->value("status", "") == "playing";
    }, 15000)) << cast.log() << snap.log();
    MonitorRecorder rec;
    setenv("PULSE_SERVER", room.server().c_str(), 1);
    ASSERT_TRUE(rec.start(dir.file("room.raw")));
    setenv("PULSE_SERVER", house.server().c_str(), 1);

    Client watcher = root.client();
    for (int t : {2, 1}) ASSERT_TRUE(watcher.send(PLIST_ADD, 0, 1, t, "current.lst"));
    ASSERT_TRUE(watcher.send(GO, 0, 0, 0));
    // Two tracks are queued, so the third start shows that the second has ended.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_start(watcher)) << i;
    ASSERT_TRUE(watcher.send(STOP, 0, 0, 0));
    std::vector<ToneRun> runs = tone_runs(rec.stop_after(3 * 44100 * 2));
    std::vector<double> heard = tones_heard(runs, pitches);
    ASSERT_GE(heard.size(), 2u) << describe(runs);
    EXPECT_EQ(std::vector<double>(heard.begin(), heard.begin() + 2), (std::vector<double>{pitches[1], pitches[0]}))
        << describe(runs);
}

// Waits for the queue without the track at its head: it has played.
bool wait_played(Client& watcher, std::pair<int, int> track)
{
    // Holds the start of a queue entry: {1, 1} becomes "0001 01", seven characters, the same seven
    // that are compared below. This fits albums of up to four digits and tracks of up to two.
    char head[16];
    snprintf(head, sizeof head, "%04d %02d", track.first, track.second);
    for (;;) {
        auto m = watcher.wait_for(PLIST_UPDATE, 30000);
        if (!m) return false;
        // An emptied queue does not begin with the track either, so it also counts as played.
        if (m->text.compare(0, 7, head) != 0) return true;
    }
}

// One long track plays while snapserver is halted. The house's recording must show the tone
// unbroken and at full length, and the cast log must show that the backlog was dropped.
TEST(Snapcast, ASnapserverThatStopsReadingCostsTheHouseNothing)
{
    PulseServer house;
    ASSERT_TRUE(house.start());
    ServerRoot root;
    const double seconds = 10, pitch = 800;
    write_tone_album(root, {pitch}, seconds);
    ASSERT_TRUE(root.start()) << root.failure();
    CastDir dir;
    SnapServer snap(dir, dir.file("cast.cfg"));
    CastProgram cast(dir, settings_for(root, snap.source_port()) + "MAX_BEHIND_MS = 1000\n");
    ASSERT_TRUE(snap.start()) << snap.log();
    ASSERT_TRUE(cast.start());
    ASSERT_TRUE(wait_until([&] {
        auto s = snap.stream_status();
        return s && s->value("status", "") == "playing";
    }, 15000)) << cast.log() << snap.log();

    MonitorRecorder recorder;
    ASSERT_TRUE(recorder.start(dir.file("house.raw")));
    Client watcher = root.client();
    ASSERT_TRUE(watcher.send(PLIST_ADD, 0, 1, 1, "current.lst"));
    ASSERT_TRUE(watcher.send(GO, 0, 0, 0));
    ASSERT_TRUE(next_start(watcher));
    // STOP comes while the only track plays, yet the full ten seconds are expected below: the
    // current track plays to its end. No other track may follow, as exactly one tone is expected.
    ASSERT_TRUE(watcher.send(STOP, 0, 0, 0));
    // Stopped, snapserver reads nothing: its socket fills, then the feed's
    // queue for it, whose backlog goes a second at a time.
    kill(snap.pid(), SIGSTOP);
    // Counts the drops by their line in the cast log, which is read afresh on each call. The
    // search resumes at + 1, or it would find the same line forever.
    auto drops = [&] {
        size_t n = 0;
        std::string log = cast.log();
        for (size_t at = log.find("snapcast: fell"); at != std::string::npos; at = log.find("snapcast: fell", at + 1)) ++n;
        return n;
    };
    // The result is kept and checked only at the end: an ASSERT here would leave the test before
    // SIGCONT, with snapserver still halted.
    bool dropped = wait_until([&] { return drops() >= 3; }, 15000);
    kill(snap.pid(), SIGCONT);

    ASSERT_TRUE(wait_played(watcher, {1, 1}));
    std::vector<ToneRun> runs = tone_runs(recorder.stop_after(44100));
    std::vector<ToneRun> tone;
    for (const ToneRun& r : runs)
        if (r.freq > 0) tone.push_back(r);
    // Runs without a frequency were left out above. A gap in the tone would split it into two
    // runs, so exactly one means the house played without a break.
    ASSERT_EQ(tone.size(), 1u) << describe(runs);
    // 441000 frames are the ten seconds; the tolerance admits 427770 to 454230.
    EXPECT_NEAR(static_cast<double>(tone[0].frames()) / 44100, seconds, 0.3) << describe(runs);
    EXPECT_TRUE(dropped) << cast.log();
    // Snapcast reads again and the feed goes on.
    EXPECT_TRUE(wait_until([&] {
        auto s = snap.stream_status();
        return s && s->value("status", "") == "playing";
    }, 15000));
}

TEST(Snapcast, PlayPauseAndSkipFromSnapcastReachTheHouse)
{
    PulseServer house;
    ASSERT_TRUE(house.start());
    ServerRoot root;
    // Long tracks: a track that starts does so because it was skipped to.
    write_tone_album(root, {500, 600, 700}, 30);
    ASSERT_TRUE(root.start()) << root.failure();
    CastDir dir;
    SnapServer snap(dir, dir.file("cast.cfg"));
    CastProgram cast(dir, settings_for(root, snap.source_port()));  // only its settings: the script reads them
    ASSERT_TRUE(snap.start()) << snap.log();

    // No GO is sent: the queue waits for the play command from Snapcast.
    Client watcher = root.client();
    for (int t : {1, 2}) ASSERT_TRUE(watcher.send(PLIST_ADD, 0, 1, t, "current.lst"));
    auto control = [&](const char* command) {
        return snap.rpc("Stream.Control", {{"id", "Mevra"}, {"command", command}, {"params", json::object()}});
    };
    // The script has told Snapcast that it can be controlled once it follows the server.
    ASSERT_TRUE(wait_until([&] {
        auto s = snap.stream_status();
        return s && (*s)["properties"].value("canControl", false);
    }, 10000)) << snap.log();
    ASSERT_TRUE(control("play")) << snap.log();
    auto started = next_start(watcher);
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, (std::pair{1, 1}));
    ASSERT_TRUE(wait_until([&] { return stream_title(snap) == "Tone 1"; }, 10000)) << snap.log();

    // Asks the server itself over a fresh connection at each call. A paused track still counts as
    // playing, so both flags must be set.
    auto paused_now = [&] {
        Connection c;
        ModeReport report;
        return c.open("127.0.0.1", root.port()) && get_mode(c, report) == Answer::received &&
               report.now.playing && report.now.paused;
    };
    ASSERT_TRUE(control("pause"));
    EXPECT_TRUE(wait_until(paused_now, 10000));
    EXPECT_TRUE(wait_until([&] {
        auto s = snap.stream_status();
        return s && (*s)["properties"].value("playbackStatus", "") == "paused";
    }, 10000));
    // A second pause does not undo the first.
    ASSERT_TRUE(control("pause"));
    ASSERT_TRUE(control("play"));
    EXPECT_TRUE(wait_until([&] { return !paused_now(); }, 10000));

    ASSERT_TRUE(control("next"));
    started = next_start(watcher);
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, (std::pair{1, 2}));
    EXPECT_TRUE(wait_until([&] { return stream_title(snap) == "Tone 2"; }, 10000)) << snap.log();
    ASSERT_TRUE(control("stop"));
    EXPECT_TRUE(root.wait_for_log("Mevra Stopping"));
}

}  // namespace
}  // namespace mevra_test
