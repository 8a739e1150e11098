// A control process killed outright: its children end with it, the port is
// free for the next start, and what a cut-short write left is cleaned up.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "harness/pulse_fixture.h"
#include "harness/server_root.h"
#include "harness/sim_drive.h"
#include "harness/tones.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

// Checks done first and the clock only after a failed check, so the condition is tried at least
// once even with a timeout of 0. The steady clock keeps a change of the system time from
// stretching or cutting the wait.
template <typename Condition>
bool eventually(Condition done, int timeout_ms = 10000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    // The search resumes one character past each hit, so overlapping hits count as well: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ControlProcessKilled, NoChildOutlivesItAndTheNextServerHasThePort)
{
    PulseServer pulse;
    ASSERT_TRUE(pulse.start());
    ServerRoot server;
    server.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", 1));
    // Forty seconds of tone cannot run out within the 5 s allowed after the kill, so an empty
    // process list then means the player was ended, not that it finished.
    server.write_file("Media/0001_01.wav", tone_wav(1000, 40.0));
    server.write_file("PlayLists/current.lst",
                      "00000000 0001/01 Tone Artist                  - Tone 1                        [00:40]\n");
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    ASSERT_TRUE(c.send(GO, 0, 0, 0));
    ASSERT_TRUE(c.wait_for(PLIST_NOW, 10000)) << server.log();
    ASSERT_TRUE(eventually([&] { return server.pids_of("Player").size() == 1; })) << "the track plays";

    auto control = server.pids_of("Master");
    // Stops the test on an empty list: control[0] would be undefined there and kill would get an
    // arbitrary pid.
    ASSERT_EQ(control.size(), 1u);
    // SIGKILL cannot be caught, so the control process gets no chance to end its children or close
    // its sockets in order.
    kill(control[0], SIGKILL);
    // The player would have played on for half a minute.
    EXPECT_TRUE(eventually([&] { return server.server_pids().empty(); }, 5000))
        << server.server_pids().size() << " processes of the server left";
    EXPECT_TRUE(c.wait_closed()) << "no child holds the client's connection";

    // A new server on the same port serves every connection itself.
    ASSERT_TRUE(server.start()) << server.failure();
    // One connection could reach the new server by luck if a leftover process still listened on
    // the port; twenty in a row make that unlikely to pass unnoticed.
    for (int i = 0; i < 20; ++i) {
        Client again;
        ASSERT_TRUE(again.connect(server.port()));
        ASSERT_GT(again.greet(), 0) << "connection " << i;
    }
}

TEST(InterruptedWrites, TheirTemporaryFilesAreRemovedAtStart)
{
    ServerRoot server;
    std::string album = tone_album("Artist", "Album", 2);
    server.write_file("Data/cd0001", album);
    server.write_file("Data/.cd0001.Ab3xYz", album.substr(0, 10));
    server.write_file("PlayLists/.mine.lst.q1W2e3", "0000");
    server.write_file("Links/.0001_01.Zz9Zz9", "");
    // This name has the leading dot but not the dot and six characters that end the three names
    // above, so the cleanup must leave it alone.
    server.write_file("Data/.kept", "not a temporary file");
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    EXPECT_FALSE(server.exists("Data/.cd0001.Ab3xYz"));
    EXPECT_FALSE(server.exists("PlayLists/.mine.lst.q1W2e3"));
    EXPECT_FALSE(server.exists("Links/.0001_01.Zz9Zz9"));
    EXPECT_TRUE(server.exists("Data/.kept"));
    // The ten-character remainder must neither replace nor alter the complete album beside it.
    EXPECT_EQ(server.read_file("Data/cd0001"), album);
    EXPECT_NE(server.log().find("Removed Data/.cd0001.Ab3xYz, left by an interrupted write"), std::string::npos)
        << server.log();
}

TEST(CdSupervisorEnded, IsStartedAgainWithoutGo)
{
    ServerRoot server;
    SimulatedDrive drive(server.path("drive"));
    server.set("CD_DRIVE", drive.dir());
    ASSERT_TRUE(server.start()) << server.failure();
    ASSERT_TRUE(server.wait_for_log("CD Supervisory started"));
    auto supers = server.pids_of("CD Super");
    ASSERT_EQ(supers.size(), 1u);
    kill(supers[0], SIGKILL);
    ASSERT_TRUE(server.wait_for_log("CD Supervisory ended"));
    // The log keeps the line of the first start, so the restart shows as a count of 2; finding the
    // line once would prove nothing.
    EXPECT_TRUE(eventually([&] { return count(server.log(), "CD Supervisory started") == 2; })) << server.log();
    // One process is not enough: its pid must differ from the killed one, or the old process still
    // being listed would pass for the replacement.
    ASSERT_TRUE(eventually([&] {
        auto now = server.pids_of("CD Super");
        return now.size() == 1 && now[0] != supers[0];
    }));

    // It sees a disc put in with nobody having sent GO.
    Client c = server.client();
    drive.insert_tracks({3, 3});
    EXPECT_TRUE(server.wait_for_log("CD inserted: ")) << server.log();
}

}  // namespace
