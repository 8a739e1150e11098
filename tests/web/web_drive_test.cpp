// The drive, against the stand-in server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "harness/freedb_server.h"
#include "harness/sim_drive.h"
#include "server/message.h"
#include "web/web_fixture.h"

namespace mevra_test {
namespace {

const char* const one_album =
    "Artist\nAlbum\n00:40 - 00000000 0 00000000 0\n"
    "Artist\nFirst\n00:20 - 00000000 1 00000000 0\n"
    "Artist\nSecond\n00:20 - 00000000 1 00000000 0\n";

// The drive, against the stand-in server (the real CD handling is built
// elsewhere): its broadcasts become the disc and the ripping on every
// page, and the page's drive actions reach the server as their requests.
TEST(WebDrive, DiscAndRippingFollowTheBroadcastsAndActionsReachTheServer)
{
    FakeServer server;
    server.set_album(1, one_album);
    WebGateway web(server.port());
    ASSERT_TRUE(web.start()) << web.failure();
    EventReader events(web.port());
    ASSERT_TRUE(events.wait_for("state"));

    server.broadcast(CD_WAITING, 1, 0, "06019002");
    auto disc = events.wait_for("disc");
    ASSERT_TRUE(disc);
    EXPECT_EQ(disc->data["ready"], true);
    EXPECT_EQ(disc->data["disc_id"], "06019002");
    EXPECT_EQ(disc->data["catalogue"]["title"], "Album");

    static const struct { uint64_t code; const char* phase; } steps[] = {
        {RET_REQ, "waiting"}, {CD_LOADED, "ripping"}, {RET_DONE, "done"}, {RET_FINAL, "idle"}};
    for (const auto& s : steps) {
        server.broadcast(s.code, 1, 2, "");
        auto r = events.wait_for("retrieval");
        ASSERT_TRUE(r) << s.phase;
        EXPECT_EQ(r->data["phase"], s.phase);
        if (s.code == RET_DONE) {
            EXPECT_EQ(r->data["ripped"].size(), 1u);
        }
    }
    server.broadcast(CD_EMPTY, 0, 0, "FFFFFFFF\n");
    auto gone = events.wait_for("disc");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->data["ready"], false);

    size_t mark = server.received().size();
    static const struct { const char* path; json body; uint64_t code; int64_t p2, p3; } actions[] = {
        {"/api/cd/rip", {{"album", 1}, {"track", 2}}, RET_QUEUE, 1, 2},
        {"/api/cd/check", json::object(), RET_CHECK, 0, 0},
        {"/api/cd/cancel", json::object(), CANCEL, 0, 0},
        {"/api/cd/eject", {{"album", 1}}, CD_EJECT, 1, 0},
        {"/api/cd/identify", {{"album", 1}}, CD_WAITING, 1, 0},
    };
    for (const auto& a : actions) {
        EXPECT_EQ(web.post(a.path, a.body).status, 200) << a.path;
        int at = server.wait_received(a.code, mark);
        ASSERT_GE(at, 0) << a.path;
        auto got = server.received()[static_cast<size_t>(at)];
        EXPECT_EQ(got.p2, a.p2) << a.path;
        EXPECT_EQ(got.p3, a.p3) << a.path;
    }
}

// The real server with its simulated drive: a disc put in shows on the
// pages, and the page's eject takes it out.
TEST(WebDrive, ADiscInTheServersDriveShowsAndTheEjectTakesItOut)
{
    ServerRoot root;
    SimulatedDrive drive(root.path("drive"));
    root.set("CD_DRIVE", drive.dir());
    root.write_file("Data/cd0001", one_album);
    ASSERT_TRUE(root.start()) << root.failure();
    WebGateway web(root.port());
    ASSERT_TRUE(web.start()) << web.failure();
    EventReader events(web.port());
    ASSERT_TRUE(events.wait_for("state"));

    drive.insert_tracks({20, 30});
    auto disc = events.wait_for("disc", [](const json& d) { return d["ready"] == true && d["identified"] != "looking_up"; }, 20000);
    ASSERT_TRUE(disc);
    EXPECT_EQ(disc->data["identified"], "new");  // not in the catalogue
    EXPECT_EQ(disc->data["disc_id"].get<std::string>().size(), 8u);
    EXPECT_EQ(web.state()["disc"]["ready"], true);
    // Its tracks are counted once the server has read them, and no CD
    // database answers here: the lookup failed, which is not "no match".
    auto counted = disc->data["tracks"] == 2 ? disc
                                             : events.wait_for("disc", [](const json& d) { return d["tracks"] == 2; }, 20000);
    ASSERT_TRUE(counted) << web.state()["disc"];
    EXPECT_LT(counted->data["freedb"], 0);
    EXPECT_FALSE(counted->data.value("lookup_failure", "").empty()) << counted->data;

    EXPECT_EQ(web.post("/api/cd/eject").status, 200);
    auto out = events.wait_for("disc", [](const json& d) { return d["ready"] == false; }, 20000);
    ASSERT_TRUE(out);
    EXPECT_TRUE(drive.ejected());
}

// The real server with its simulated drive and the test's CDDB server: a
// new disc's matches are listed, and the page makes the disc an album from
// the one chosen and has its tracks ripped.
TEST(WebDrive, ANewDiscIsMadeAnAlbumFromTheMatchChosen)
{
    ServerRoot root;
    SimulatedDrive drive(root.path("drive"));
    mkdir(root.path("cddb").c_str(), 0777);
    FreedbServer freedb(root.path("cddb"));
    root.set("CD_DRIVE", drive.dir());
    root.set("CDPARANOIA", MEVRA_SOURCE_DIR "/tests/cd/cdparanoia");
    root.set("FREEDB_PORT", std::to_string(freedb.port()));
    // The test's CDDB server answers every query alike, and the server
    // reads the entries by the ids of the match lines.
    const char* id = "2a0b5e03";
    root.write_file("cddb/query", std::string("211 close matches found\nrock ") + id + " Band / First\njazz " + id +
                                      " Combo / Second\n.\n");
    for (const char* entry : {"rock", "jazz"}) {
        bool rock = entry == std::string("rock");
        root.write_file(std::string("cddb/") + entry + "-" + id,
                        std::string("210 ") + entry + " " + id + " CD database entry follows\nDTITLE=" +
                            (rock ? "Band / First" : "Combo / Second") + "\nTTITLE0=" + (rock ? "A" : "Left") +
                            "\nTTITLE1=" + (rock ? "B" : "Right") + "\n.\n");
    }
    ASSERT_TRUE(root.start()) << root.failure();
    WebGateway web(root.port());
    ASSERT_TRUE(web.start()) << web.failure();
    EventReader events(web.port());
    ASSERT_TRUE(events.wait_for("state"));

    drive.insert_tracks({3, 3});
    ASSERT_TRUE(events.wait_for("disc", [](const json& d) { return d["ready"] == true && d["identified"] != "looking_up"; }, 20000));
    auto listed = web.get("/api/cd/matches");
    ASSERT_EQ(listed.status, 200);
    json matches = listed.data()["matches"];
    ASSERT_EQ(matches.size(), 2u) << listed.data();
    EXPECT_EQ(matches[1]["artist"], "Combo");
    EXPECT_EQ(matches[1]["track_titles"], json({"Left", "Right"}));

    EXPECT_EQ(web.post("/api/cd/add", {{"match", 3}}).status, 404);
    EXPECT_EQ(web.post("/api/cd/add", {{"rip", "yes"}}).status, 400);
    auto made = web.post("/api/cd/add", {{"match", 2}, {"rip", true}});
    ASSERT_EQ(made.status, 200) << made.data();
    int n = made.data()["album"];
    auto named = events.wait_for("disc", [&](const json& d) { return d["album"] == n && d.contains("catalogue"); });
    ASSERT_TRUE(named);
    EXPECT_EQ(named->data["identified"], "known");
    EXPECT_EQ(named->data["catalogue"]["title"], "Second");
    EXPECT_EQ(web.post("/api/cd/add").status, 409) << "made once only";
    auto ripped = events.wait_for("retrieval", [](const json& r) { return r["phase"] == "idle"; }, 30000);
    ASSERT_TRUE(ripped) << root.log();
    EXPECT_EQ(web.get("/api/albums/" + std::to_string(n)).data()["online"], 2);
}

}  // namespace
}  // namespace mevra_test
