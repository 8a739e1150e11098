// The CD end to end: the real server with a simulated drive, the stand-ins
// of cdparanoia and cdrdao and the test's CDDB server; a disc identified,
// looked up, ripped track by track, played, ejected and written back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cd/disc_id.h"
#include "harness/freedb_server.h"
#include "harness/proc_files.h"
#include "harness/pulse_fixture.h"
#include "harness/server_root.h"
#include "harness/sim_drive.h"
#include "harness/tones.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

// Time allowed by until() for a whole exchange, not for one message, so it has to cover the rips
// that happen before the wanted message. Some waits, such as those through the Local or past a rip
// that is given up, pass 30000 instead.
constexpr int rip_wait_ms = 20000;
// Bytes of one CD audio frame; 75 of them make a second, so a second of audio is 75 * 2352 =
// 176400 bytes.
constexpr int64_t frame_bytes = 2352;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls every 20 ms for a state that no message announces. The condition is tested before the
// clock, so it runs at least once, and once more after the last sleep; it is called repeatedly and
// must not change what it looks at.
template <typename Condition>
bool eventually(Condition done, int timeout_ms = 10000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        sleep_ms(20);
    }
    return true;
}

// The id a disc of tracks of these lengths has in the simulated drive.

std::string hex_id(int64_t id)
{
    // At least eight upper-case digits, padded with zeros: 0x1A2B becomes "00001A2B". The tests
    // compare this text with the server's messages and album files, where case and padding both
    // count.
    char text[16];
    snprintf(text, sizeof text, "%8.8lX", static_cast<unsigned long>(id));
    return text;
}

// Minutes are not wrapped into hours: 75 seconds give "01:15" and 3600 give "60:00".
std::string mmss(int seconds)
{
    char text[8];
    snprintf(text, sizeof text, "%02d:%02d", seconds / 60, seconds % 60);
    return text;
}

// An album file: tracks of these lengths, the header carrying the disc id.
std::string album_text(int n, const std::vector<int>& seconds, int64_t id, const std::vector<int>& online = {})
{
    // The header line carries the length of the whole album, so the sum is needed before the first
    // track is written. Lengths {3, 3, 3} give a header starting "00:09 - 00000000 0", followed by
    // the disc id.
    int total = 0;
    for (int s : seconds) total += s;
    char header[64];
    snprintf(header, sizeof header, "%s - 00000000 0 %8.8lX 0\n", mmss(total).c_str(),
             static_cast<unsigned long>(id));
    std::string text = "Disc Artist\nAlbum " + std::to_string(n) + "\n" + header;
    // Tracks count from 1, as in the server's messages, hence the t - 1 into seconds. With n 5,
    // lengths {3, 4} and online {1}, the first track reads "Song 5.1", "00:03 - 00000000 1
    // 00000000 0" and the second "Song 5.2", "00:04 - 00000000 0 00000000 0". The tests look for
    // that 1 or 0 to tell whether a track counts as ripped.
    for (size_t t = 1; t <= seconds.size(); ++t) {
        bool on = false;
        for (int o : online) on |= o == static_cast<int>(t);
        text += "Disc Artist\nSong " + std::to_string(n) + "." + std::to_string(t) + "\n" + mmss(seconds[t - 1]) + " - 00000000 " +
                (on ? "1" : "0") + " 00000000 0\n";
    }
    return text;
}

// Path relative to the server's root, with fixed widths: album 12, track 1 is "Media/0012_01.wav".
std::string media(int a, int t)
{
    char name[32];
    snprintf(name, sizeof name, "Media/%04d_%02d.wav", a, t);
    return name;
}

// The messages a client receives, in order, up to the first that matches.
std::vector<Reply> until(Client& c, uint64_t code, int64_t p2 = -1, int64_t p3 = -1,
                         int timeout_ms = rip_wait_ms)
{
    // Everything read is kept and returned, also when time runs out, so a result that is not empty
    // does not mean the message came; callers check with ends_with(). A negative p2 or p3 matches
    // whatever value arrives. The messages are consumed from this client's connection, which is
    // why earlier ones have to be looked up in the returned list with seen().
    std::vector<Reply> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        // What is left of the single deadline is worked out again for each read, so a steady flow
        // of other messages cannot stretch the wait.
        if (left <= 0) return got;
        auto r = c.read(left);
        if (!r) return got;
        got.push_back(*r);
        if (r->code == code && (p2 < 0 || r->p2 == p2) && (p3 < 0 || r->p3 == p3)) return got;
    }
}

// Tells a match from a timeout after until(). Unlike there, -1 is no wildcard here: all three
// values must be equal, and an empty list fails.
bool ends_with(const std::vector<Reply>& got, uint64_t code, int64_t p2, int64_t p3)
{
    return !got.empty() && got.back().code == code && got.back().p2 == p2 && got.back().p3 == p3;
}

bool seen(const std::vector<Reply>& got, uint64_t code, int64_t p2, int64_t p3)
{
    for (const Reply& r : got)
        if (r.code == code && r.p2 == p2 && r.p3 == p3) return true;
    return false;
}

// The stand-in ripping programs running for the server of root.
std::vector<int> rips_running(const std::string& root)
{
    // The working directory separates the servers: a Master and a Local running side by side have
    // different roots, and a program of another server is not counted. The path searched for is
    // the end of the CDPARANOIA setting made in CdServer.
    std::vector<int> found;
    for (int pid : proc_pids())
        if (proc_cwd(pid) == root &&
            proc_file(pid, "cmdline").find("tests/cd/cdparanoia") != std::string::npos)
            found.push_back(pid);
    return found;
}

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A server with a simulated drive in its root, the stand-ins, and a CDDB
// server of its own.
struct CdServer {
    // Prepares everything but leaves the server stopped, so that a test can still write albums,
    // queues and discs before it calls start().
    explicit CdServer(const std::string& mode = "master") : server(mode), drive(server.path("drive"))
    {
        // The directory has to exist before the CDDB server is made on it, and that server before
        // FREEDB_PORT is set, since the port is asked from the running object.
        mkdir(server.path("cddb").c_str(), 0777);
        freedb = std::make_unique<FreedbServer>(server.path("cddb"));
        server.set("CD_DRIVE", drive.dir());
        server.set("CDPARANOIA", MEVRA_SOURCE_DIR "/tests/cd/cdparanoia");
        server.set("CDRDAO", MEVRA_SOURCE_DIR "/tests/cd/cdrdao");
        server.set("FREEDB_PORT", std::to_string(freedb->port()));
    }
    // The order of these members matters: drive is built from server.path(), so server must be
    // declared first. They are destroyed in reverse, the CDDB server first and the root last.
    ServerRoot server;
    SimulatedDrive drive;
    std::unique_ptr<FreedbServer> freedb;
};

// The tones expected of the simulated disc, by track: 1000 Hz for track 1, 1500 for track 2, 2000
// for track 3.
const std::vector<double> track_tones = {1000, 1500, 2000};

// The whole road of a disc the catalogue lacks. One client, c, gives the orders and the other
// mostly listens, which shows that the questions and the progress reach clients that asked for
// nothing.
TEST(CdRoad, ANewDiscIsLookedUpRippedPlayedAndEjected)
{
    // Declared before the CD server so that it is destroyed after it, and started first so that
    // the sound server is there when the DJ needs it.
    PulseServer pulse;
    ASSERT_TRUE(pulse.start());
    CdServer cd;
    int64_t id = disc_id_of({3, 3, 3});
    std::string id_text = hex_id(id), lower = id_text;
    // The CDDB files use the id in lower case, both in their names and in their text, while the
    // server's own messages carry it in upper case; both forms are kept.
    for (char& ch : lower) ch = static_cast<char>(tolower(ch));
    cd.server.write_file("cddb/query", "200 rock " + lower + " Disc Artist / New Disc\n");
    // A CDDB entry after its 210 reply runs to a line holding a single dot, so the canned answer
    // must end with one.
    cd.server.write_file("cddb/rock-" + lower, "210 rock " + lower + " CD database entry follows\n"
                                                "DISCID=" + lower + "\nDTITLE=Disc Artist / New Disc\n.\n");
    ASSERT_TRUE(cd.server.start()) << cd.server.failure();
    Client c = cd.server.client(), other = cd.server.client();

    // No console: every client is asked which album the disc is.
    cd.drive.insert_tracks({3, 3, 3});
    auto waiting = other.wait_for(CD_WAITING, 10000);
    ASSERT_TRUE(waiting) << cd.server.log();
    EXPECT_EQ(waiting->p2, 0);
    EXPECT_EQ(waiting->p3, 1001);
    EXPECT_EQ(waiting->text, id_text);
    // Two traces of the lookup: the entry as fetched, and the album draft numbered 0000, whose
    // track lengths come from the disc since the entry holds none.
    EXPECT_NE(cd.server.read_file("Local/freedbfile1").find("DTITLE=Disc Artist / New Disc"), std::string::npos);
    EXPECT_NE(cd.server.read_file("Local/cd0000").find("Track 03\n00:03 - "), std::string::npos);
    // The answer gives back the 1001 from the question, and the same value has to return in EXOCD.
    ASSERT_TRUE(c.send(CD_WAITING, 0, 0, 1001));
    ASSERT_TRUE(c.wait_for(CD_WAITING));
    auto exo = c.wait_for(EXOCD);
    ASSERT_TRUE(exo);
    EXPECT_EQ(exo->p3, 1001);

    // The client makes the album and wants two of its tracks.
    ASSERT_TRUE(c.send(ALBUM_NEW, 0, 0, 0));
    auto made = c.wait_for(ALBUM_NEW);
    ASSERT_TRUE(made);
    int n = static_cast<int>(made->p2);
    // The server chooses the number. It must be at least 1, as 0000 is the draft read above.
    ASSERT_GE(n, 1);
    // The album text carries the id of the disc in the drive and marks no track as ripped. That is
    // what links the tracks queued next to this disc and leaves them to be ripped.
    ASSERT_TRUE(c.send(ALBUM_WRITE, 0, n, 0, album_text(n, {3, 3, 3}, id)));
    ASSERT_TRUE(c.wait_for(ALBUM_WRITTEN));
    ASSERT_TRUE(c.send(PLIST_ADD, 0, n, 1, "current.lst"));
    ASSERT_TRUE(c.send(PLIST_ADD, 0, n, 2, "current.lst"));

    // Read from the client that queued nothing. No values are given to until(), so the first
    // RET_FINAL ends it, and ends_with() then insists that it belongs to track 2; a RET_FINAL
    // after track 1 would fail here.
    auto got = until(other, RET_FINAL);
    ASSERT_TRUE(ends_with(got, RET_FINAL, n, 2)) << cd.server.log();
    // Only the loads and completions are kept, in order of arrival. The expected list shows one
    // rip finished before the next begins, and no rip of track 3, which nobody wanted.
    std::vector<std::pair<uint64_t, int64_t>> road;
    for (const Reply& r : got)
        if (r.code == CD_LOADED || r.code == RET_DONE) road.emplace_back(r.code, r.p3);
    EXPECT_EQ(road, (std::vector<std::pair<uint64_t, int64_t>>{
                        {CD_LOADED, 1}, {RET_DONE, 1}, {CD_LOADED, 2}, {RET_DONE, 2}}));
    EXPECT_TRUE(eventually([&] { return cd.drive.ejected(); })) << "after the last wanted track";
    // The zeros are written by hand, so the name is right for a number below 10.
    std::string file = cd.server.read_file("Data/cd000" + std::to_string(n));
    EXPECT_NE(file.find("Song " + std::to_string(n) + ".1\n00:03 - 00000000 1 "), std::string::npos) << file;
    EXPECT_NE(file.find("Song " + std::to_string(n) + ".3\n00:03 - 00000000 0 "), std::string::npos) << file;
    struct stat st;
    ASSERT_EQ(stat(cd.server.path(media(n, 2)).c_str(), &st), 0);
    // Three seconds of audio and the 44-byte WAV header: 3 * 75 * 2352 + 44 = 529244 bytes. A rip
    // cut short would show here.
    EXPECT_EQ(st.st_size, 3 * 75 * frame_bytes + 44);

    // The DJ plays them: track 1's tone, then track 2's.
    MonitorRecorder recorder;
    // Recording starts before GO, otherwise the beginning of track 1 could be missed.
    ASSERT_TRUE(recorder.start(cd.server.path("rec.raw")));
    ASSERT_TRUE(c.send(GO, 0, 0, 0));
    for (int t : {1, 2}) {
        auto now = c.wait_for(PLIST_NOW, 10000);
        ASSERT_TRUE(now) << t;
        EXPECT_EQ(now->p2, n);
        EXPECT_EQ(now->p3, t);
    }
    auto runs = tone_runs(recorder.stop_after(4 * 44100 * 2));
    std::string seen_runs;
    for (const ToneRun& r : runs)
        seen_runs += std::to_string(static_cast<int>(r.freq)) + " Hz " + std::to_string(r.frames()) + " frames, ";
    auto heard = tones_heard(runs, track_tones);
    std::erase(heard, 0.0);  // a stretch across a change of tone
    // Only the first two tones are compared, so whatever follows them in the recording does not
    // matter. The runs with their lengths are printed on failure.
    ASSERT_GE(heard.size(), 2u) << seen_runs;
    EXPECT_EQ(heard[0], track_tones[0]) << seen_runs;
    EXPECT_EQ(heard[1], track_tones[1]) << seen_runs;
}

// The catalogue knows the album from the start, but the drive is empty: the request has to stay
// pending until the disc arrives, then go on without another order.
TEST(CdRoad, AWantedTrackWaitsForItsDiscAndTheDiscIsKnownAfter)
{
    CdServer cd;
    int64_t id = disc_id_of({3, 3, 3});
    cd.server.write_file("Data/cd0012", album_text(12, {3, 3, 3}, id));
    ASSERT_TRUE(cd.server.start()) << cd.server.failure();
    Client c = cd.server.client(), other = cd.server.client();
    // With c as the console, the disc put back later is expected as KNOWN_CD; tests without a
    // console wait for CD_WAITING in the same situation.
    ASSERT_TRUE(c.send(CONSOLE, 0, 0, 0));
    ASSERT_TRUE(c.wait_for(CONSOLE));

    ASSERT_TRUE(c.send(RET_QUEUE, 0, 12, 2));
    // The request for the disc is expected before the acknowledgement, so it must be looked for
    // among the messages collected on the way.
    auto got = until(c, RET_QUEUE);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().p2, 1) << "acknowledged";
    EXPECT_TRUE(seen(got, RET_REQ, 12, 2));
    auto asked = other.wait_for(RET_REQ);
    ASSERT_TRUE(asked) << "every client is asked for the disc";
    EXPECT_EQ(asked->p2, 12);

    cd.drive.insert_tracks({3, 3, 3});
    got = until(c, RET_FINAL);
    ASSERT_TRUE(ends_with(got, RET_FINAL, 12, 2)) << cd.server.log();
    EXPECT_TRUE(seen(got, CD_LOADED, 12, 2));
    EXPECT_TRUE(seen(got, RET_DONE, 12, 2));
    for (const Reply& r : got) EXPECT_NE(r.code, static_cast<uint64_t>(KNOWN_CD)) << "no report for a waited disc";
    EXPECT_TRUE(eventually([&] { return cd.drive.ejected(); }));
    EXPECT_NE(cd.server.read_file("Data/cd0012").find("Song 12.2\n00:03 - 00000000 1 "), std::string::npos);
    EXPECT_NE(cd.server.log().find("Rip Done: 0012/02"), std::string::npos);

    // Put back in, the disc is the catalogue's album, and the CDDB server is
    // never asked.
    sleep_ms(1500);  // the supervisor sees the tray empty first
    cd.drive.reinsert_ejected();
    auto known = c.wait_for(KNOWN_CD, 10000);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->p2, 12);
    EXPECT_EQ(known->p3, 0);
    EXPECT_EQ(known->text, hex_id(id));
    // Counted over the whole test, so the first insertion, which satisfied the waiting request,
    // must not have caused a lookup either.
    EXPECT_EQ(cd.freedb->connections(), 0);
}

// Two albums on different discs, with only the disc of album 12 in the drive. Track 3 of that disc
// is made slow enough for the server to give it up.
TEST(CdRoad, TheDiscsTracksComeFirstAndOneThatTakesTooLongIsGivenUp)
{
    CdServer cd;
    cd.server.write_file("Data/cd0012", album_text(12, {3, 3, 3}, disc_id_of({3, 3, 3})));
    cd.server.write_file("Data/cd0015", album_text(15, {3}, disc_id_of({3})));
    cd.drive.set_ripping("3 slow\n");
    cd.drive.insert_tracks({3, 3, 3});
    ASSERT_TRUE(cd.server.start()) << cd.server.failure();
    Client c = cd.server.client();
    ASSERT_TRUE(c.wait_for(CD_WAITING, 10000)) << "the disc found in the drive at start";

    // The track of the other disc stands between the two of this one. If the queue were followed
    // strictly, disc 15 would be asked for before 12/3 is tried.
    for (auto [a, t] : std::vector<std::pair<int, int>>{{12, 1}, {15, 1}, {12, 3}})
        ASSERT_TRUE(c.send(PLIST_ADD, 0, a, t, "current.lst"));
    auto got = until(c, RET_REQ, 15, 1, 30000);
    ASSERT_TRUE(ends_with(got, RET_REQ, 15, 1)) << cd.server.log();
    std::vector<std::pair<uint64_t, int64_t>> road;
    // Album and track are folded into one number, 12/03 becoming 1203, so that a single list shows
    // order and identity. A failed track still gets its RET_FINAL when it is the last one wanted
    // from the disc.
    for (const Reply& r : got)
        if (r.code == CD_LOADED || r.code == RET_DONE || r.code == RET_FAILED || r.code == RET_FINAL)
            road.emplace_back(r.code, r.p2 * 100 + r.p3);
    EXPECT_EQ(road, (std::vector<std::pair<uint64_t, int64_t>>{{CD_LOADED, 1201},
                                                               {RET_DONE, 1201},
                                                               {CD_LOADED, 1203},
                                                               {RET_FAILED, 1203},
                                                               {RET_FINAL, 1203}}));
    EXPECT_NE(cd.server.log().find("Bad track:0012/03"), std::string::npos);
    std::string queue = cd.server.read_file("PlayLists/current.lst");
    EXPECT_NE(queue.find(" 0012/01 "), std::string::npos);
    EXPECT_EQ(queue.find(" 0012/03 "), std::string::npos) << "given up, it leaves the queue";
    // Checked once, without polling: the disc must be out by the time the next one is asked for.
    EXPECT_TRUE(cd.drive.ejected());
    EXPECT_TRUE(rips_running(cd.server.root()).empty());
}

TEST(CdRoad, ARipThatEndsBadlyIsGivenUp)
{
    CdServer cd;
    cd.server.write_file("Data/cd0012", album_text(12, {3, 3}, disc_id_of({3, 3})));
    // Track 1: cdparanoia gives up, removes its file and ends well (fixed:
    // that was taken for a rip).  Track 2: the ripper is killed (fixed:
    // its missing report left the retrieval waiting for ever).
    cd.drive.set_ripping("1 vanish\n2 slow\n");
    cd.drive.insert_tracks({3, 3});
    ASSERT_TRUE(cd.server.start()) << cd.server.failure();
    Client c = cd.server.client();
    ASSERT_TRUE(c.wait_for(CD_WAITING, 10000));
    ASSERT_TRUE(c.send(PLIST_ADD, 0, 12, 1, "current.lst"));
    ASSERT_TRUE(c.send(PLIST_ADD, 0, 12, 2, "current.lst"));

    // The load of track 2 is the sign that the failure of track 1 did not stop the queue; the
    // messages gathered before it must hold the failure and no completion.
    auto got = until(c, CD_LOADED, 12, 2);
    ASSERT_TRUE(ends_with(got, CD_LOADED, 12, 2)) << cd.server.log();
    EXPECT_TRUE(seen(got, RET_FAILED, 12, 1));
    EXPECT_FALSE(seen(got, RET_DONE, 12, 1));
    std::string log = cd.server.log();
    EXPECT_NE(log.find("Rip left no file Media/0012_01.wav"), std::string::npos) << log;
    EXPECT_NE(log.find("Bad track:0012/01"), std::string::npos) << log;

    // CD_LOADED does not prove that cdparanoia is running yet. Waiting for it puts the kill in the
    // middle of a rip and gives the later check for leftovers something to find.
    ASSERT_TRUE(eventually([&] { return !rips_running(cd.server.root()).empty(); }));
    auto rippers = cd.server.pids_of("Ripper");
    ASSERT_EQ(rippers.size(), 1u);
    kill(rippers[0], SIGKILL);
    got = until(c, RET_FINAL);
    ASSERT_TRUE(ends_with(got, RET_FINAL, 12, 2)) << cd.server.log();
    EXPECT_TRUE(seen(got, RET_FAILED, 12, 2));
    EXPECT_NE(cd.server.log().find("Ripper " + std::to_string(rippers[0]) + " ended without its report"),
              std::string::npos);
    EXPECT_TRUE(eventually([&] { return rips_running(cd.server.root()).empty(); }))
        << "cdparanoia ends with its ripper";
    // Both tracks were given up, one after the other, so nothing is left in the queue.
    EXPECT_EQ(cd.server.read_file("PlayLists/current.lst"), "");
}

TEST(CdRoad, CancelStopsTheRipAndEjects)
{
    CdServer cd;
    cd.server.write_file("Data/cd0012", album_text(12, {3}, disc_id_of({3})));
    // The slow rip keeps the track in progress long enough for the cancel to hit it.
    cd.drive.set_ripping("1 slow\n");
    cd.drive.insert_tracks({3});
    ASSERT_TRUE(cd.server.start()) << cd.server.failure();
    Client c = cd.server.client(), other = cd.server.client();
    ASSERT_TRUE(c.wait_for(CD_WAITING, 10000));
    ASSERT_TRUE(c.send(PLIST_ADD, 0, 12, 1, "current.lst"));
    ASSERT_TRUE(c.wait_for(CD_LOADED));
    ASSERT_TRUE(eventually([&] { return !rips_running(cd.server.root()).empty(); }));

    ASSERT_TRUE(c.send(CANCEL, 0, 0, 0));
    auto ack = c.wait_for(CANCEL);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->p2, 1);
    auto cancelled = other.wait_for(CANCELLED);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->p2, 12);
    EXPECT_EQ(cancelled->p3, 1);
    EXPECT_NE(cd.server.log().find("Cancel:   0012/01"), std::string::npos);
    // Not polled, unlike the checks that follow: the ripper must be gone already when CANCELLED
    // arrives, while cdparanoia, the tray and the queue file may take a little longer.
    EXPECT_TRUE(cd.server.pids_of("Ripper").empty()) << "stopped before the cancel is told";
    EXPECT_TRUE(eventually([&] { return rips_running(cd.server.root()).empty(); }));
    EXPECT_TRUE(eventually([&] { return cd.drive.ejected(); }));
    EXPECT_TRUE(eventually([&] { return cd.server.read_file("PlayLists/current.lst").empty(); }));
}

TEST(CdBackup, AnAlbumIsWrittenToABlankDiscThatIsThenKnownAsIt)
{
    CdServer cd;
    cd.server.write_file("Data/cd0005", album_text(5, {3, 4}, 0x12345678, {1}));
    cd.server.write_file(media(5, 1), tone_wav(1000, 3));
    cd.drive.insert_blank();
    ASSERT_TRUE(cd.server.start()) << cd.server.failure();
    Client c = cd.server.client(), other = cd.server.client();

    ASSERT_TRUE(c.send(WRITE_CD, 0, 5, 0));
    auto accepted = c.wait_for(WRITE_CD);
    ASSERT_TRUE(accepted);
    // An accepted request answers with the album and 0, a refused one with 1 and 1.
    EXPECT_EQ(accepted->p2, 5);
    EXPECT_EQ(accepted->p3, 0);
    // The writer reports only at the poll after the write, a second at least.
    ASSERT_TRUE(other.send(WRITE_CD, 0, 5, 0));
    auto refused = other.wait_for(WRITE_CD);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->p2, 1);
    EXPECT_EQ(refused->p3, 1) << "the drive is in use";
    EXPECT_EQ(cd.server.read_file("Local/tocfile.toc"),
              "CD_DA\n\nTRACK AUDIO\nAUDIOFILE \"Media/0005_01.wav\" 0\n\n"
              "TRACK AUDIO\nAUDIOFILE \"Local/Dummy_02.wav\" 0\n\n");
    // A missing track still takes its full length on the copy, so that the disc's layout, and with
    // it the disc id, fits the album: 4 s * 176400 + 44 = 705644 bytes.
    EXPECT_EQ(cd.server.read_file("Local/Dummy_02.wav").size(), 4u * 176400 + 44);

    auto done = c.wait_for(CDW_DONE, 10000);
    ASSERT_TRUE(done) << cd.server.log();
    EXPECT_EQ(done->p2, 5);
    EXPECT_EQ(done->p3, 0);
    int64_t written = disc_id_of({3, 4});
    EXPECT_EQ(done->text, hex_id(written) + "\n");
    // The id of the copy must now stand in the album file, in place of 12345678; this is how the
    // disc is recognised when it goes back in.
    EXPECT_NE(cd.server.read_file("Data/cd0005").find(" " + hex_id(written) + " "), std::string::npos);
    EXPECT_TRUE(eventually([&] { return cd.drive.ejected(); }));
    EXPECT_NE(cd.server.log().find("Finished writing  CD backup of album 0005"), std::string::npos);

    sleep_ms(1500);  // the supervisor sees the tray empty first
    cd.drive.reinsert_ejected();
    auto known = other.wait_for(CD_WAITING, 10000);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->p2, 5) << "the copy is the album";

    // An audio disc is not written over.
    ASSERT_TRUE(c.send(WRITE_CD, 0, 5, 0));
    ASSERT_TRUE(c.wait_for(WRITE_CD));
    // The request gets its reply first, and the refusal comes with CDW_DONE: p2 is then 3 and not
    // the album number, and p3 is 1 where a success has 0.
    done = c.wait_for(CDW_DONE, 10000);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->p2, 3);
    EXPECT_EQ(done->p3, 1);
    EXPECT_TRUE(eventually([&] { return !cd.drive.has_disc(); })) << "and it is ejected";
}

TEST(CdSupervisor, ItIsStartedAgainByGoAndEndsWithItsParent)
{
    CdServer cd;
    ASSERT_TRUE(cd.server.start()) << cd.server.failure();
    ASSERT_TRUE(cd.server.wait_for_log("CD Supervisory started"));
    auto supers = cd.server.pids_of("CD Super");
    ASSERT_EQ(supers.size(), 1u);
    kill(supers[0], SIGKILL);
    // The server has to have noticed the death before GO is sent, or GO could find the supervisor
    // apparently still there.
    ASSERT_TRUE(cd.server.wait_for_log("CD Supervisory ended"));

    Client c = cd.server.client();
    ASSERT_TRUE(c.send(GO, 0, 0, 0));
    ASSERT_TRUE(c.wait_for(GO));
    // The log keeps the line of the first start, so a restart shows as a count of two, not as the
    // mere presence of the text.
    EXPECT_TRUE(eventually([&] { return count(cd.server.log(), "CD Supervisory started") == 2; })) << cd.server.log();
    ASSERT_TRUE(eventually([&] { return cd.server.pids_of("CD Super").size() == 1; }));

    auto control = cd.server.pids_of("Master");
    ASSERT_EQ(control.size(), 1u);
    kill(control[0], SIGKILL);
    // A process ended by a signal is reported as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(cd.server.wait_server_exit(), 128 + SIGKILL) << "gone, not a zombie";
    EXPECT_TRUE(eventually([&] { return cd.server.pids_of("CD Super").empty(); }));
}

// A Master beside a Local that has the drive with the disc, sharing the
// Master's directories.
class MasterAndLocal : public ::testing::Test {
protected:
    // The Master starts first because the Local's settings need its port and root. Album 12 and
    // album 20 have discs with different ids, so a test can put one in each drive and know which
    // server must do the rip.
    void SetUp() override
    {
        master_.server.set("MASTER_SERVER", "127.0.0.2");
        master_.server.write_file("Data/cd0012", album_text(12, {3, 3}, disc_id_of({3, 3})));
        master_.server.write_file("Data/cd0020", album_text(20, {4}, disc_id_of({4})));
        ASSERT_TRUE(master_.server.start()) << master_.server.failure();
        ServerRoot& local = local_.server;
        local.set("MASTER_SERVER", "127.0.0.2");
        local.set("MASTER_PORT", std::to_string(master_.server.port()));
        local.set("MASTER_ROOT", master_.server.root());
        local.share_directories_with(master_.server);
        ASSERT_TRUE(local.start()) << local.failure();
        // The clients connect only after the Local has logged its start.
        ASSERT_TRUE(local.wait_for_log("Started Local Mevra Server V5.00"));
        ASSERT_TRUE(on_master_.connect(master_.server.port(), master_.server.host()));
        ASSERT_GT(on_master_.greet(), 0);
        ASSERT_TRUE(on_local_.connect(local.port(), local.host()));
        ASSERT_GT(on_local_.greet(), 0);
    }
    // Destroyed in reverse order: the clients, then the Local, then the Master it depends on.
    CdServer master_;
    CdServer local_{"Local"};
    Client on_master_, on_local_;
};

TEST_F(MasterAndLocal, TheLocalRipsTheTracksTheMasterWants)
{
    ASSERT_TRUE(on_master_.send(PLIST_ADD, 0, 12, 1, "current.lst"));
    ASSERT_TRUE(on_master_.send(PLIST_ADD, 0, 12, 2, "current.lst"));
    auto asked = on_local_.wait_for(RET_REQ, 10000);
    ASSERT_TRUE(asked) << "the Local asks its own clients for the disc";
    EXPECT_EQ(asked->p2, 12);
    EXPECT_EQ(asked->p3, 1);

    local_.drive.insert_tracks({3, 3});
    // Fixed: the Local's RET_DONE ends the Master's retrieval, so the second
    // track follows and the Master ends with RET_FINAL, with no CANCEL.
    auto got = until(on_master_, RET_FINAL, 12, 2, 30000);
    ASSERT_TRUE(ends_with(got, RET_FINAL, 12, 2)) << master_.server.log() << local_.server.log();
    EXPECT_TRUE(seen(got, CD_LOADED, 12, 1));
    EXPECT_TRUE(seen(got, RET_PROG, 12, 1)) << "the Local tells how the disc came";
    EXPECT_TRUE(seen(got, CD_LOADED, 12, 2));
    std::string file = master_.server.read_file("Data/cd0012");
    EXPECT_NE(file.find("Song 12.1\n00:03 - 00000000 1 "), std::string::npos) << file;
    EXPECT_NE(file.find("Song 12.2\n00:03 - 00000000 1 "), std::string::npos) << file;
    // Looked for under the Master's root although the Local did the rip: the directories are
    // shared.
    EXPECT_TRUE(master_.server.exists(media(12, 2)));
    EXPECT_TRUE(eventually([&] { return local_.drive.ejected(); }));
    EXPECT_NE(local_.server.log().find("Rip Done: 0012/02"), std::string::npos);
}

// Fixed: a rip that failed on the Local left the Master's retrieval marked
// running (set by the Local's CD_LOADED), and the Master asked for nothing
// again until a CANCEL.  The Local tells its Master of the failure, which
// ends the retrieval as a failed rip of its own would.
TEST_F(MasterAndLocal, AFailedRipOnTheLocalLetsTheMasterGoOn)
{
    local_.drive.set_ripping("1 fail\n");
    ASSERT_TRUE(on_master_.send(PLIST_ADD, 0, 12, 1, "current.lst"));
    ASSERT_TRUE(on_master_.send(PLIST_ADD, 0, 12, 2, "current.lst"));
    ASSERT_TRUE(on_local_.wait_for(RET_REQ, 10000));
    local_.drive.insert_tracks({3, 3});

    auto got = until(on_master_, RET_FINAL, 12, 2, 30000);
    ASSERT_TRUE(ends_with(got, RET_FINAL, 12, 2)) << master_.server.log() << local_.server.log();
    EXPECT_TRUE(seen(got, RET_FAILED, 12, 1)) << "the Master's clients hear of the failure";
    EXPECT_EQ(count(local_.server.log(), "Bad track:0012/01"), 1) << "tried once, not over and over";
    EXPECT_TRUE(seen(got, CD_LOADED, 12, 2));
    std::string queue = master_.server.read_file("PlayLists/current.lst");
    EXPECT_EQ(queue.find(" 0012/01 "), std::string::npos) << "given up, it leaves the queue";
    std::string file = master_.server.read_file("Data/cd0012");
    EXPECT_NE(file.find("Song 12.2\n00:03 - 00000000 1 "), std::string::npos) << file;
    EXPECT_TRUE(eventually([&] { return local_.drive.ejected(); }));
}

// Fixed: the Master's own rip set the Local's retrieval running through its
// CD_LOADED, and nothing on the Local cleared it, so the Local never
// answered the Master again.
TEST_F(MasterAndLocal, TheLocalStillRipsAfterTheMasterRippedItself)
{
    // Each drive holds the disc of one album before anything is queued, and both servers have
    // reported theirs, so the two rips below depend only on which server has the disc.
    local_.drive.insert_tracks({3, 3});
    ASSERT_TRUE(on_local_.wait_for(CD_WAITING, 10000));
    master_.drive.insert_tracks({4});
    ASSERT_TRUE(on_master_.wait_for(CD_WAITING, 10000));

    ASSERT_TRUE(on_master_.send(PLIST_ADD, 0, 20, 1, "current.lst"));
    auto got = until(on_master_, RET_FINAL, 20, 1);
    ASSERT_TRUE(ends_with(got, RET_FINAL, 20, 1)) << master_.server.log();
    EXPECT_TRUE(eventually([&] { return master_.drive.ejected(); }));

    ASSERT_TRUE(on_master_.send(PLIST_ADD, 0, 12, 1, "current.lst"));
    got = until(on_master_, RET_FINAL, 12, 1, 30000);
    ASSERT_TRUE(ends_with(got, RET_FINAL, 12, 1)) << master_.server.log() << local_.server.log();
    EXPECT_TRUE(seen(got, CD_LOADED, 12, 1));
    // The Master's messages alone would not tell who did the work; the Local's own log does.
    EXPECT_NE(local_.server.log().find("Rip Done: 0012/01"), std::string::npos);
}

// The CD children killed while the DJ plays: the ripper in the middle of a
// rip (its track is given up as a failed rip would be) and the CD
// supervisor (the drive goes unwatched until the next GO).  The music of
// the queue goes on through both.
TEST(CdFaults, TheRipperAndTheSupervisorKilledWhileTheDjPlays)
{
    PulseServer pulse;
    ASSERT_TRUE(pulse.start());
    CdServer cd;
    // Four different pitches of two seconds each, so that neighbouring tracks stay apart as runs
    // in the recording.
    const std::vector<double> pitches = {1000, 1300, 1700, 2200};
    std::string queue;
    cd.server.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", 4, 2));
    for (int t = 1; t <= 4; ++t) {
        cd.server.write_file(media(1, t), tone_wav(pitches[t - 1], 2.0));
        char line[128];
        snprintf(line, sizeof line, "00000000 0001/%02d Tone Artist - Tone [00:02]\n", t);
        queue += line;
    }
    cd.server.write_file("PlayLists/current.lst", queue);
    cd.server.write_file("Data/cd0012", album_text(12, {3, 3}, disc_id_of({3, 3})));
    cd.drive.insert_tracks({3, 3});
    ASSERT_TRUE(cd.server.start()) << cd.server.failure();
    MonitorRecorder recorder;
    ASSERT_TRUE(recorder.start(cd.server.path("rec.raw")));
    Client c = cd.server.client();
    ASSERT_TRUE(c.send(GO, 0, 0, 0));
    ASSERT_TRUE(c.wait_for(PLIST_NOW, 10000));

    // A wanted track of the disc in the drive: its rip starts at once.
    ASSERT_TRUE(c.send(RET_QUEUE, 0, 12, 1));
    ASSERT_TRUE(eventually([&] { return !cd.server.pids_of("Ripper").empty(); })) << cd.server.log();
    for (int pid : cd.server.pids_of("Ripper")) kill(pid, SIGKILL);
    EXPECT_TRUE(cd.server.wait_for_log("ended without its report")) << cd.server.log();
    auto supers = cd.server.pids_of("CD Super");
    ASSERT_EQ(supers.size(), 1u);
    kill(supers[0], SIGKILL);
    EXPECT_TRUE(cd.server.wait_for_log("CD Supervisory ended"));

    // The rest of the queue starts, and sounds: from the kills on, the
    // recording holds at least the two seconds of each of the last tracks.
    size_t before = recorder.recorded_bytes() / 4;
    auto got = until(c, PLIST_NOW, 1, 4, 20000);
    ASSERT_TRUE(ends_with(got, PLIST_NOW, 1, 4)) << cd.server.log();
    auto rec = recorder.stop_after(3 * 44100 * 2);
    size_t sounding = 0;
    // Silence has frequency 0 and is left out, and so are runs that ended before the mark. The sum
    // has to reach 2 * 2 * 44100 = 176400 frames, four seconds of sound.
    for (const ToneRun& r : tone_runs(rec))
        if (r.freq != 0 && r.last >= before) sounding += r.frames();
    EXPECT_GE(sounding, 2u * 2 * 44100) << "the music went on";
}

}  // namespace
