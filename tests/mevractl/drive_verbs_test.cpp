// mevractl's drive verbs against a server with a simulated drive, the
// stand-in ripper and the test's CDDB server: the disc and what it was
// identified as, a track ripped on request, the eject, and a new disc made
// an album from one of its matches and ripped whole.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "cd/disc_id.h"
#include "ctl_runner.h"
#include "harness/freedb_server.h"
#include "harness/server_root.h"
#include "harness/sim_drive.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

// Follows one disc through its stay in the drive: an empty drive first, then the disc recognised
// as album 4, its second track ripped, and the eject. The album is already in the catalogue with
// both tracks offline, so what is tested is recognition by disc id and not the making of an album.
TEST(DriveVerbs, TheDiscIsShownRippedFromAndEjected)
{
    ServerRoot server;
    SimulatedDrive drive(server.path("drive"));
    // The server is told of the drive and the ripper through its settings, which have to be in
    // place before it starts.
    server.set("CD_DRIVE", drive.dir());
    server.set("CDPARANOIA", MEVRA_SOURCE_DIR "/tests/cd/cdparanoia");
    char header[64];
    // The id is computed from the same track lengths, {3, 3}, that are inserted below. This is
    // what ties the disc to album 4; changing one list without the other leaves the disc
    // unrecognised.
    snprintf(header, sizeof header, "00:06 - 00000000 0 %8.8lX 0\n",
             static_cast<unsigned long>(disc_id_of({3, 3})));
    server.write_file("Data/cd0004", std::string("Disc Band\nOn Disc\n") + header +
                                         "Disc Band\nFirst\n00:03 - 00000000 0 00000000 0\n"
                                         "Disc Band\nSecond\n00:03 - 00000000 0 00000000 0\n");
    ASSERT_TRUE(server.start()) << server.failure();
    // Connected before the disc goes in, since the test learns of the disc and of the finished rip
    // from messages sent to this client.
    Client watcher = server.client();
    auto ctl = [&](std::vector<std::string> args) { return run_ctl(at(server.port(), std::move(args))); };

    // An empty drive is an ordinary answer, with status 0 and disc false, and not a failure.
    auto empty = ctl({"--json", "cd"});
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.json()["disc"], false);

    drive.insert_tracks({3, 3});
    // Without a console every client is told which album the disc is.
    auto known = watcher.wait_for(CD_WAITING, 10000);
    ASSERT_TRUE(known) << server.log();
    // p2 carries the album number, here that of Data/cd0004.
    EXPECT_EQ(known->p2, 4);
    auto shown = ctl({"--json", "cd"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.json()["disc"], true) << shown.out;
    EXPECT_EQ(shown.json()["tracks"], 2);
    EXPECT_EQ(shown.json()["album"]["number"], 4) << shown.out;
    EXPECT_NE(ctl({"cd"}).out.find("album 0004 Disc Band - On Disc (0/2 tracks ripped)"), std::string::npos);

    // Only track 2 is asked for, so afterwards one of the two tracks is online and its recording
    // is Media/0004_02.wav.
    auto rip = ctl({"rip", "4", "2"});
    ASSERT_EQ(rip.status, 0) << rip.err;
    // The end of the rip is taken from this message, not from mevractl's exit, so the album and
    // the file are looked at only after it. It names the album in p2 and the track in p3.
    auto done = watcher.wait_for(RET_DONE, 20000);
    ASSERT_TRUE(done) << server.log();
    EXPECT_EQ(done->p2, 4);
    EXPECT_EQ(done->p3, 2);
    auto album = ctl({"--json", "album", "4"});
    EXPECT_EQ(album.json()["online"], 1) << album.out;
    EXPECT_TRUE(server.exists("Media/0004_02.wav"));

    ASSERT_EQ(ctl({"eject"}).status, 0);
    // The drive may open a little after mevractl has returned, so its state is checked every 20 ms
    // for up to 5 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!drive.ejected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(drive.ejected());
}

// A disc id as the server shows it, or in CDDB's lower case.
std::string hex_id(int64_t id, bool lower = false)
{
    char text[16];
    // The precision of 8 pads with zeros, so 0x1234 becomes "00001234". Both spellings are needed:
    // the server's album data uses upper case, the CDDB files and answers lower case.
    snprintf(text, sizeof text, lower ? "%8.8lx" : "%8.8lX", static_cast<unsigned long>(id));
    return text;
}

// The CDDB server's entry of a disc: its status line, the album and the
// track titles, as "cddb read" answers it.
std::string cddb_entry(const std::string& category, const std::string& id, const std::string& disc_title,
                       const std::vector<std::string>& tracks)
{
    std::string text = "210 " + category + " " + id + " CD database entry follows\n# xmcd\nDISCID=" + id +
                       "\nDTITLE=" + disc_title + "\n";
    // CDDB counts titles from 0, so track 1 of the disc is TTITLE0 and a disc of three tracks ends
    // with TTITLE2.
    for (size_t t = 0; t < tracks.size(); ++t) text += "TTITLE" + std::to_string(t) + "=" + tracks[t] + "\n";
    // A line with a single dot ends a CDDB answer of several lines.
    return text + "EXTD=\n.\n";
}

// Runs an unknown disc through two cases, each with its own server, drive and CDDB server, so the
// album made in one cannot make the disc known in the other. The first case picks the second of
// two matches and rips the disc; the second has no match to go by and only makes the album.
TEST(DriveVerbs, ANewDiscIsMadeAnAlbumFromItsMatchAndRipped)
{
    // Computed from the same lengths that are inserted below, so the CDDB files can be written
    // under the right id before the disc goes in.
    int64_t id = disc_id_of({3, 3, 3});
    std::string lower = hex_id(id, true);
    static const struct {
        const char* name;
        bool matches;          // the CDDB server knows the disc twice, else not at all
        std::vector<std::string> add;  // the arguments after "cd add"
        const char* artist;
        const char* title;
        std::vector<std::string> tracks;
        bool ripped;
    } cases[] = {
        {"the second of two matches, ripped", true, {"--match", "2", "--rip"}, "Other Band", "Other Disc",
         {"Uno", "Dos", "Tres"}, true},
        {"no match: placeholder titles, not ripped", false, {}, "Unknown", "",
         {"Track 01", "Track 02", "Track 03"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerRoot server;
        SimulatedDrive drive(server.path("drive"));
        // The directory is made before anything is written into it. Without matches it stays
        // empty, and that is how this CDDB server comes not to know the disc.
        mkdir(server.path("cddb").c_str(), 0777);
        FreedbServer freedb(server.path("cddb"));
        server.set("CD_DRIVE", drive.dir());
        server.set("CDPARANOIA", MEVRA_SOURCE_DIR "/tests/cd/cdparanoia");
        server.set("FREEDB_PORT", std::to_string(freedb.port()));
        if (c.matches) {
            // The order of the lines sets the numbers of the matches: rock is 1 and jazz is 2, so
            // "--match 2" has to give Other Band's disc. Each entry's own file is named by its
            // category and id.
            server.write_file("cddb/query", "211 close matches found\nrock " + lower + " Disc Artist / New Disc\n" +
                                                "jazz " + lower + " Other Band / Other Disc\n.\n");
            server.write_file("cddb/rock-" + lower,
                              cddb_entry("rock", lower, "Disc Artist / New Disc", {"One", "Two", "Three"}));
            server.write_file("cddb/jazz-" + lower,
                              cddb_entry("jazz", lower, "Other Band / Other Disc", {"Uno", "Dos", "Tres"}));
        }
        ASSERT_TRUE(server.start()) << server.failure();
        Client watcher = server.client();
        auto ctl = [&](std::vector<std::string> args) { return run_ctl(at(server.port(), std::move(args))); };

        drive.insert_tracks({3, 3, 3});
        // Sent for an unknown disc as well. Waiting for it keeps the cd request below from running
        // before the server has dealt with the new disc.
        ASSERT_TRUE(watcher.wait_for(CD_WAITING, 10000)) << server.log();
        auto shown = ctl({"--json", "cd"});
        ASSERT_EQ(shown.status, 0) << shown.err;
        auto matches = shown.json()["matches"];
        ASSERT_EQ(matches.size(), c.matches ? 2u : 0u) << shown.out;
        if (c.matches) {
            EXPECT_EQ(matches[0]["artist"], "Disc Artist");
            EXPECT_EQ(matches[1]["category"], "jazz");
            EXPECT_EQ(matches[1]["title"], "Other Disc");
            // The track titles come from the entry file of the match and not from the query
            // answer, which holds only artist and album title.
            EXPECT_EQ(matches[1]["track_titles"], nlohmann::json({"Uno", "Dos", "Tres"}));
            std::string text = ctl({"cd"}).out;
            EXPECT_NE(text.find("2 matches"), std::string::npos) << text;
            // "Other Band" is followed by three spaces because the column is as wide as "Disc
            // Artist", one letter longer.
            EXPECT_NE(text.find("\n2  jazz  Other Band   Other Disc\n"), std::string::npos) << text;
            // Must come before the real add, after which any further add is refused with 1 as well
            // and this check would show nothing.
            EXPECT_EQ(ctl({"cd", "add", "--match", "3"}).status, 1) << "there is no third match";
        } else {
            EXPECT_NE(ctl({"cd"}).out.find("not in the CD database"), std::string::npos);
        }
        // A negative number is wrong usage whether or not there are matches, so it gives 2, unlike
        // the missing third match above.
        EXPECT_EQ(ctl({"cd", "add", "--match", "-2"}).status, 2);

        std::vector<std::string> add = {"--json", "cd", "add"};
        add.insert(add.end(), c.add.begin(), c.add.end());
        auto made = ctl(add);
        ASSERT_EQ(made.status, 0) << made.err << server.log();
        auto album = made.json()["album"];
        // The server picks the number, so the test takes it from the answer and uses it for
        // everything that follows.
        int n = album["number"];
        EXPECT_GE(n, 1);
        EXPECT_EQ(album["artist"], c.artist);
        // When the case names no title, the album is expected to be called "Disc " and the id in
        // upper case.
        EXPECT_EQ(album["title"], *c.title ? std::string(c.title) : "Disc " + hex_id(id)) << made.out;
        EXPECT_EQ(album["disc_id"], hex_id(id));
        ASSERT_EQ(album["track_list"].size(), 3u);
        for (size_t t = 0; t < 3; ++t) EXPECT_EQ(album["track_list"][t]["title"], c.tracks[t]);
        // The disc is that album now, for the server as for every client.
        auto again = ctl({"cd", "add"});
        EXPECT_EQ(again.status, 1) << "made once only";
        if (!c.ripped) {
            EXPECT_NE(again.err.find("already album"), std::string::npos) << again.err;
            EXPECT_EQ(ctl({"--json", "cd"}).json()["album"]["number"], n);
        }

        if (c.ripped) {
            // The album counts as fully ripped only once this message has come; asking for it
            // sooner could find fewer than 3 tracks online.
            auto final = watcher.wait_for(RET_FINAL, 30000);
            ASSERT_TRUE(final) << server.log();
            EXPECT_EQ(final->p2, n);
        }
        // Asks for the album anew by its number, which shows that it is in the catalogue and not
        // just in the answer to the add.
        auto stored = ctl({"--json", "album", std::to_string(n)});
        ASSERT_EQ(stored.status, 0) << stored.err;
        EXPECT_EQ(stored.json()["online"], c.ripped ? 3 : 0) << stored.out;
        EXPECT_EQ(stored.json()["title"], album["title"]);
        char last_track[32];
        snprintf(last_track, sizeof last_track, "Media/%04d_03.wav", n);
        // Checks both ways: the last track's file must exist after a rip and must be absent when
        // none was asked for. For album 1 it is Media/0001_03.wav.
        EXPECT_EQ(server.exists(last_track), c.ripped);
    }
}

}  // namespace
