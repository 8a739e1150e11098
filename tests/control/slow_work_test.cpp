// Work that takes long never holds up the loop: an outside command of
// REBOOT or SHUTDOWN, the rewrite of a whole catalogue by RESET.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "harness/server_root.h"
#include "harness/tones.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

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

TEST(SystemCommand, RunsWhileEveryoneIsServed)
{
    for (int code : {REBOOT, SHUTDOWN}) {
        ServerRoot server;
        // A command that ends only when the test lets it.
        std::string command = "while [ ! -e " + server.path("go") + " ]; do sleep 0.05; done; touch " +
                              server.path("done");
        server.set(code == REBOOT ? "REBOOT_COMMAND" : "SHUTDOWN_COMMAND", command);
        ASSERT_TRUE(server.start()) << server.failure();
        Client c = server.client();
        Client other = server.client();
        ASSERT_TRUE(c.send(code, 0, 0, 0));
        auto ack = c.wait_for(code);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->p2, 1);
        ASSERT_TRUE(other.send(GETTIME, 0, 0, 0));
        EXPECT_TRUE(other.wait_for(GETTIME, 10000)) << "answered while the command runs";
        EXPECT_FALSE(server.exists("done"));
        server.write_file("go", "");
        EXPECT_TRUE(eventually([&] { return server.exists("done"); })) << "the command ran to its end";
        EXPECT_GT(c.greet(), 0);
    }
}

TEST(Reset, OfAWholeCatalogueLetsOthersBeServedMeanwhile)
{
    constexpr int albums = 3000;
    ServerRoot server;
    std::string played = "A\nAlbum\n10:00 - 00000000 0 0000ABCD 0\n";
    for (int t = 1; t <= 10; ++t) played += "A\nSong\n03:00 - 65A1B2C3 1 65A1B2C3 4\n";
    for (int n = 1; n <= albums; ++n) {
        char name[32];
        snprintf(name, sizeof name, "Data/cd%04d", n);
        server.write_file(name, played);
    }
    ASSERT_TRUE(server.start()) << server.failure();
    Client resetter = server.client();
    Client other = server.client();
    ASSERT_TRUE(resetter.send(RESET, 0, 0, 0));
    ASSERT_TRUE(resetter.wait_for(RESET));

    // The other client asks again and again while the albums are rewritten;
    // it hears each album rewritten on the same connection, so an answer
    // that comes before the last album's proves the loop went on serving.
    using Clock = std::chrono::steady_clock;
    int answered_during = 0, rewritten = 0;
    double worst_ms = 0;
    while (rewritten < albums) {
        auto asked = Clock::now();
        ASSERT_TRUE(other.send(GETTIME, 0, 0, 0));
        for (;;) {
            auto m = other.read(30000);
            ASSERT_TRUE(m) << rewritten << " albums rewritten";
            if (m->code == ALBUM_WRITTEN) {
                ++rewritten;
                continue;
            }
            if (m->code != GETTIME) continue;
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
            worst_ms = std::max(worst_ms, ms);
            if (rewritten < albums) ++answered_during;
            break;
        }
    }
    EXPECT_GT(answered_during, 10) << "answers while the catalogue was rewritten";
    printf("worst GETTIME answer during the reset of %d albums: %.1f ms (%d answers)\n", albums, worst_ms,
           answered_during);
    RecordProperty("worst_answer_ms", static_cast<int>(worst_ms));
    std::string reset = server.read_file("Data/cd3000");
    EXPECT_EQ(reset.find("65A1B2C3"), std::string::npos) << reset;
}

}  // namespace
