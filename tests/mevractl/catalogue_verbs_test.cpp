// mevractl's catalogue verbs and its exit statuses against the real server.
#include <gtest/gtest.h>

#include "ctl_runner.h"
#include "harness/server_root.h"

using namespace mevra_test;

namespace {

// Builds an album file: three lines for the album, then three for each track. The pair's number
// becomes the online field, so {"Dawn", 1} by Blue Band gives "Blue Band", "Dawn" and "03:25 -
// 00000000 1 00000000 2". The closing 2 is the play count and 03:25 the 205 seconds that the tests
// below expect.
std::string album(const std::string& artist, const std::string& title,
                  const std::vector<std::pair<std::string, int>>& tracks)
{
    std::string text = artist + "\n" + title + "\n10:00 - 00000000 0 00000000 0\n";
    for (const auto& [name, online] : tracks)
        text += artist + "\n" + name + "\n03:25 - 00000000 " + std::to_string(online) + " 00000000 2\n";
    return text;
}

// A server with albums 1 and 3. Number 2 is left out on purpose of the numbering, as the exit
// status test asks for it as a missing album. The files are written before the start, so the
// server finds them when it comes up.
class CatalogueVerbs : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.write_file("Data/cd0001", album("Blue Band", "Moonlight", {{"Blue Moon", 1}, {"Dawn", 1}}));
        server.write_file("Data/cd0003", album("Red Choir", "Anthems", {{"Rise", 1}, {"BLUE skies", 0}, {"Fall", 1}}));
        ASSERT_TRUE(server.start()) << server.failure();
    }
    CtlResult ctl(std::vector<std::string> args) { return run_ctl(at(server.port(), std::move(args))); }
    ServerRoot server;
};

// The 2/3 column is online tracks over all tracks: BLUE skies is the one of the three that is
// offline. Columns are padded to their widest entry, hence the extra spaces after Anthems.
TEST_F(CatalogueVerbs, AlbumsListsTheCatalogueAsTextAndJson)
{
    auto text = ctl({"albums"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out,
              "0001  Blue Band  Moonlight  2/2  10:00\n"
              "0003  Red Choir  Anthems    2/3  10:00\n");
    auto j = ctl({"--json", "albums"}).json();
    ASSERT_EQ(j["albums"].size(), 2u);
    // The list is indexed by position and not by album number: index 1 is album 3, because there
    // is no album 2.
    EXPECT_EQ(j["albums"][1]["number"], 3);
    EXPECT_EQ(j["albums"][1]["artist"], "Red Choir");
    EXPECT_EQ(j["albums"][1]["tracks"], 3);
    EXPECT_EQ(j["albums"][1]["online"], 2);
}

TEST_F(CatalogueVerbs, AlbumShowsItsTracksWithStatusAndDuration)
{
    auto r = ctl({"album", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("0003 Red Choir - Anthems (3 tracks, 2 online, 10:00)"), std::string::npos) << r.out;
    // The row of track 2 in full: "no" is its online state and the 2 after it the play count from
    // the album file.
    EXPECT_NE(r.out.find("2  Red Choir  BLUE skies  3:25  normal  no   2  -"), std::string::npos) << r.out;
    auto j = ctl({"--json", "album", "3"}).json();
    ASSERT_EQ(j["track_list"].size(), 3u);
    EXPECT_EQ(j["track_list"][1]["title"], "BLUE skies");
    EXPECT_EQ(j["track_list"][1]["online"], false);
    EXPECT_EQ(j["track_list"][1]["seconds"], 205);
    EXPECT_EQ(j["track_list"][2]["play_count"], 2);
}

// A hit on an artist or album title brings in all tracks of that album, while a hit on a track
// title brings in that track alone. So "blue" finds both tracks of album 1 through Blue Band, but
// only track 2 of album 3. A search without hits is still a success with status 0.
TEST_F(CatalogueVerbs, SearchIgnoresCaseAcrossArtistsAlbumsAndTitles)
{
    struct {
        const char* text;
        std::vector<std::string> tracks;
    } cases[] = {
        {"blue", {"0001/01", "0001/02", "0003/02"}},  // the artist of album 1, a title of album 3
        {"ANTHEM", {"0003/01", "0003/02", "0003/03"}},  // an album title
        {"dawn", {"0001/02"}},
        {"nothing like it", {}},
    };
    for (const auto& c : cases) {
        auto r = ctl({"--json", "search", c.text});
        ASSERT_EQ(r.status, 0) << c.text << r.err;
        std::vector<std::string> found;
        auto j = r.json();
        for (const auto& t : j["tracks"]) {
            char name[16];
            // Turns each hit into album/track form, so album 3, track 2 becomes "0003/02". The
            // lists are compared in order, which also pins the order of the results.
            snprintf(name, sizeof name, "%04d/%02d", t["album"].get<int>(), t["track"].get<int>());
            found.push_back(name);
        }
        EXPECT_EQ(found, c.tracks) << c.text;
    }
}

// The rows build on each other, since they run against one server and each starts from the status
// the row before left. Reordering them changes what "normal" should give: after "unplayable" it
// leaves the track unplayable, yet mevractl still exits with 0, and after "shortlist" it takes
// effect.
TEST_F(CatalogueVerbs, MarksChangeTheStatusAndOfflineDropsTheFile)
{
    // Stands for the recording of album 3, track 3. It must exist beforehand, or the check at the
    // end that marking the track offline removed it would prove nothing.
    server.write_file("Media/0003_03.wav", "RIFF");
    struct {
        std::vector<std::string> args;
        const char* status;  // of the track afterwards
        bool online;
    } cases[] = {
        {{"mark", "3", "1", "shortlist"}, "shortlist", true},
        {{"mark", "3", "1", "noselect"}, "noselect", true},
        {{"mark", "3", "1", "unplayable"}, "unplayable", true},
        {{"mark", "3", "1", "normal"}, "unplayable", true},  // only shortlist lifts unplayable
        {{"mark", "3", "1", "shortlist"}, "shortlist", true},
        {{"mark", "3", "1", "normal"}, "normal", true},
        {{"mark", "3", "3", "offline"}, "normal", false},
    };
    for (const auto& c : cases) {
        auto r = ctl(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        int track = std::stoi(c.args[2]);
        auto j = ctl({"--json", "album", "3"}).json();
        // Tracks count from 1 on the command line but from 0 in the JSON array.
        EXPECT_EQ(j["track_list"][track - 1]["status"], c.status) << c.args[3];
        EXPECT_EQ(j["track_list"][track - 1]["online"], c.online) << c.args[3];
    }
    EXPECT_FALSE(server.exists("Media/0003_03.wav"));
    EXPECT_EQ(ctl({"mark", "3", "9", "shortlist"}).status, 1) << "no such track";
}

// Arguments are pairs of album and track, and their order is the order of the chain: 3 1 3 3 1 2
// means 0003/01, then 0003/03, then 0001/02. Asking by any one member shows the whole chain.
TEST_F(CatalogueVerbs, LinksAreMadeListedAndDissolved)
{
    auto made = ctl({"--json", "link", "3", "1", "3", "3", "1", "2"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.json()["chain"].size(), 3u);
    EXPECT_EQ(ctl({"links", "1", "2"}).out, "0003/01 -> 0003/03 -> 0001/02\n");
    // Track 3/2 is free, but 3/3 already belongs to the chain above, and that is enough to refuse
    // the whole request.
    EXPECT_EQ(ctl({"link", "3", "2", "3", "3"}).status, 1) << "a track of another chain is refused";
    auto all = ctl({"--json", "links"}).json();
    ASSERT_EQ(all["chains"].size(), 1u) << "each chain once, whichever member it is found by";
    // Naming the middle member dissolves the whole chain instead of joining the two tracks left
    // over.
    auto gone = ctl({"unlink", "3", "3"});
    EXPECT_EQ(gone.status, 0) << gone.err;
    EXPECT_EQ(gone.out, "unlinked 0003/01 -> 0003/03 -> 0001/02\n");
    EXPECT_EQ(ctl({"links"}).out, "");
    // Listing all chains when none exist prints nothing, but asking for the chain of one unlinked
    // track is an error.
    EXPECT_EQ(ctl({"links", "3", "1"}).status, 1);
}

TEST(DriveVerbs, AnOldDiscAlbumIsNotTakenForADiscInTheDrive)
{
    ServerRoot server;
    // What the drive's last disc left behind; no disc is in now.
    server.write_file("Local/cd0000", "Unknown\nTrack 00\n06:40 - 00000000 0 06019002 0\n"
                                      "Unknown\nTrack 01\n03:20 - 00000000 0 00000000 0\n");
    ASSERT_TRUE(server.start()) << server.failure();
    // Connected before the cd request, so that a message sent out because of it would reach this
    // client and break the silence checked below.
    Client other = server.client();
    auto r = run_ctl(at(server.port(), {"--json", "cd"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.json()["disc"], false) << r.out;
    EXPECT_EQ(r.json()["asked"], true) << r.out;
    // Asking changed nothing that other clients would hear of.
    EXPECT_TRUE(other.silent_for(200));
    EXPECT_EQ(run_ctl(at(server.port(), {"mode"})).out, "Jukebox\n");
}

// Status 1 is for a well-formed request that cannot be met, 2 for arguments that are wrong in
// themselves and 3 for no connection. So album 2, which is merely absent, gives 1, while 5000,
// which no album can have, gives 2.
TEST_F(CatalogueVerbs, ExitStatusesTellRefusalsUsageAndNoServer)
{
    // Supplies a port on which nothing listens. The last row pairs it with the root of the running
    // server, so its refusal also shows that -p takes precedence over the port in the root's
    // configuration.
    PortLease unused;
    struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {at(server.port(), {"album", "2"}), 1, "there is no album 0002"},
        {at(server.port(), {"add", "1", "7"}), 1, "album 0001 has no track 7"},
        {at(server.port(), {"up", "1"}), 1, "the queue has no position 1"},
        {at(server.port(), {"album", "5000"}), 2, "no album can have the number 5000"},
        {at(server.port(), {"mode", "loud"}), 2, "no playing mode loud"},
        {at(server.port(), {"mark", "1", "1", "bright"}), 2, "no mark bright"},
        {at(server.port(), {"add"}), 2, "ALBUM is required"},
        {at(server.port(), {"dance"}), 2, "no verb dance"},
        {at(server.port(), {"playlist", "../x", "show"}), 2, "not a playlist name"},
        {at(unused.port(), {"albums"}), 3, "cannot connect to 127.0.0.1:"},
        {{"--root", server.root(), "-p", std::to_string(unused.port()), "queue"}, 3, "Connection refused"},
    };
    for (const auto& c : cases) {
        auto r = run_ctl(c.args);
        std::string all = r.out + r.err;
        EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << all;
        EXPECT_NE(all.find(c.says), std::string::npos) << all;
    }
}

// run_ctl clears the MEVRA variables of the test's own environment, so each call here finds the
// server only by what it is given. Equal output shows that both ways lead to the same server. A
// port that is not a number counts as wrong usage, status 2.
TEST_F(CatalogueVerbs, TheAddressComesFromTheRootOrTheEnvironment)
{
    // --root reads the server's own mevra.cfg; the environment names it too.
    auto by_root = run_ctl({"--root", server.root(), "--json", "albums"});
    EXPECT_EQ(by_root.status, 0) << by_root.err;
    auto by_env = run_ctl({"--json", "albums"}, {{"MEVRA_HOST", "127.0.0.1"},
                                                 {"MEVRA_PORT", std::to_string(server.port())}});
    EXPECT_EQ(by_env.status, 0) << by_env.err;
    EXPECT_EQ(by_root.out, by_env.out);
    auto bad = run_ctl({"albums"}, {{"MEVRA_PORT", "seventy"}});
    EXPECT_EQ(bad.status, 2) << bad.err;
}

// No port, root or environment is passed, so help has to work without being told where a server
// is. A new verb needs adding to this list to be covered.
TEST_F(CatalogueVerbs, EveryVerbHasHelpWithAnExample)
{
    for (const char* verb : {"status", "go", "pause", "skip", "stop", "mode", "selection", "queue", "add",
                             "del", "up", "down", "next", "now", "shuffle", "clear", "history", "albums",
                             "album", "search", "mark", "link", "unlink", "links", "playlists", "playlist",
                             "cd", "rip", "eject", "watch", "listen", "import"}) {
        auto r = run_ctl({verb, "--help"});
        EXPECT_EQ(r.status, 0) << verb;
        EXPECT_NE(r.out.find("Example: mevractl"), std::string::npos) << verb << ": " << r.out;
    }
}

}  // namespace
