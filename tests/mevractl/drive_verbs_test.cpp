// mevractl's drive verbs against a server with a simulated drive and the
// stand-in ripper: the disc and what it was identified as, a track ripped
// on request, the eject.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "cd/disc_id.h"
#include "ctl_runner.h"
#include "harness/server_root.h"
#include "harness/sim_drive.h"
#include "server/message.h"

using namespace mevra_test;

namespace {


TEST(DriveVerbs, TheDiscIsShownRippedFromAndEjected)
{
    ServerRoot server;
    SimulatedDrive drive(server.path("drive"));
    server.set("CD_DRIVE", drive.dir());
    server.set("CDPARANOIA", MEVRA_SOURCE_DIR "/tests/cd/cdparanoia");
    char header[64];
    snprintf(header, sizeof header, "00:06 - 00000000 0 %8.8lX 0\n",
             static_cast<unsigned long>(disc_id_of({3, 3})));
    server.write_file("Data/cd0004", std::string("Disc Band\nOn Disc\n") + header +
                                         "Disc Band\nFirst\n00:03 - 00000000 0 00000000 0\n"
                                         "Disc Band\nSecond\n00:03 - 00000000 0 00000000 0\n");
    ASSERT_TRUE(server.start()) << server.failure();
    Client watcher = server.client();
    auto ctl = [&](std::vector<std::string> args) { return run_ctl(at(server.port(), std::move(args))); };

    auto empty = ctl({"--json", "cd"});
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.json()["disc"], false);

    drive.insert_tracks({3, 3});
    // Without a console every client is told which album the disc is.
    auto known = watcher.wait_for(CD_WAITING, 10000);
    ASSERT_TRUE(known) << server.log();
    EXPECT_EQ(known->p2, 4);
    auto shown = ctl({"--json", "cd"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.json()["disc"], true) << shown.out;
    EXPECT_EQ(shown.json()["tracks"], 2);
    EXPECT_EQ(shown.json()["album"]["number"], 4) << shown.out;
    EXPECT_NE(ctl({"cd"}).out.find("album 0004 Disc Band - On Disc (0/2 tracks ripped)"), std::string::npos);

    auto rip = ctl({"rip", "4", "2"});
    ASSERT_EQ(rip.status, 0) << rip.err;
    auto done = watcher.wait_for(RET_DONE, 20000);
    ASSERT_TRUE(done) << server.log();
    EXPECT_EQ(done->p2, 4);
    EXPECT_EQ(done->p3, 2);
    auto album = ctl({"--json", "album", "4"});
    EXPECT_EQ(album.json()["online"], 1) << album.out;
    EXPECT_TRUE(server.exists("Media/0004_02.wav"));

    ASSERT_EQ(ctl({"eject"}).status, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!drive.ejected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(drive.ejected());
}

}  // namespace
