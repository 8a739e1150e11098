// What a bad network or a hostile peer does to the service socket: silent
// connections that fill the table, a header split across segments, a
// second server on the same port.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness/server_root.h"
#include "server/client_room.h"
#include "server/message.h"

using mevra_test::Client;
using mevra_test::RunResult;
using mevra_test::ServerRoot;

namespace {

TEST(SilentConnections, SixteenOfThemKeepNoGreetingClientOut)
{
    ServerRoot server;
    ASSERT_TRUE(server.start()) << server.failure();
    // Sixteen connections take every slot of the client table, so the newcomer can be answered
    // only if the server gives one of them up.
    std::vector<Client> silent(16);
    for (auto& s : silent) ASSERT_TRUE(s.connect(server.port()));

    Client newcomer;
    ASSERT_TRUE(newcomer.connect(server.port()));
    EXPECT_GT(newcomer.greet(greeting_wait_ms), 0) << "answered while the silent ones still wait\n" << server.log();
    EXPECT_TRUE(silent[0].wait_closed(0) || silent[0].wait_closed(greeting_wait_ms))
        << "the oldest silent connection made room";

    // Every one still silent is closed once its greeting is late; the
    // client that greeted keeps its connection.
    for (size_t i = 1; i < silent.size(); ++i)
        EXPECT_TRUE(silent[i].wait_closed(3 * greeting_wait_ms)) << "silent connection " << i;
    // A second greeting on the same connection proves that closing the late ones did not take the
    // newcomer with them.
    EXPECT_GT(newcomer.greet(), 0);
    EXPECT_NE(server.log().find("no greeting"), std::string::npos) << server.log();
}

TEST(SilentConnections, TheOneToCloseForANewcomer)
{
    // A made-up clock of 6,000,000 ms makes every age exact and lets the choice be tested without
    // a server or any sleeping.
    const long now = 100L * 60 * 1000;
    // A client last active at this moment has been quiet for exactly idle_wait_ms. The rows work
    // around that edge: idle + 1 is still left alone, while of idle and idle - 5 the older one, at
    // index 1, is chosen.
    const long idle = now - idle_wait_ms;
    static const struct {
        const char* table;
        // The three flags mark a slot in use, a client that has greeted and a listener; for a
        // greeted client the last number decides how long it has been idle.
        std::vector<ConnectionAge> connections;
        // Index of the connection to close, or -1 when none may be closed. With silent ones at 50
        // and 20 the answer is 2, because 20 is older although it stands later in the table. A
        // silent one goes before an idle one even if it is only 1 ms old.
        int expected;
    } cases[] = {
        {"every slot greeted and busy", {{true, true, false, 0, now - 1}, {true, true, false, 0, now}}, -1},
        {"the oldest silent one", {{true, true, false, 0, now}, {true, false, false, 50, 50}, {true, false, false, 20, 20}}, 2},
        {"silent before idle", {{true, true, false, 0, idle - 1}, {true, false, false, now - 1, now - 1}}, 1},
        {"the longest idle past the bound", {{true, true, false, 0, idle}, {true, true, false, 0, idle - 5}, {true, true, false, 0, now}}, 1},
        {"quiet, not yet past the bound", {{true, true, false, 0, idle + 1}}, -1},
        {"a listener is never idle", {{true, true, true, 0, 0}}, -1},
        {"free slots are no connections", {{false, false, false, 0, 0}}, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connection_to_close(c.connections.data(), static_cast<int>(c.connections.size()), now),
                  c.expected)
            << c.table;
}

TEST(SplitHeader, IsCollectedAndServed)
{
    ServerRoot server;
    ASSERT_TRUE(server.start()) << server.failure();
    Client bystander = server.client();
    Client c = server.client();
    // Two segments with a pause between, as a real network may deliver them.
    ASSERT_TRUE(c.send_raw("25 0000 00"));
    EXPECT_GT(bystander.greet(), 0) << "nobody waits for the rest of the header";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Joined, the pieces read "25 0000 0007 0000 0000 ": the cut falls inside the third number, so
    // neither piece can be parsed alone. The 7 is not echoed; the reply carries 0 there.
    ASSERT_TRUE(c.send_raw("07 0000 0000 "));
    auto reply = c.wait_for(GETTIME);
    ASSERT_TRUE(reply) << "the header that came in two pieces is served";
    EXPECT_EQ(reply->p2, 0);
    EXPECT_EQ(reply->text.size(), 9u);

    // A greeting split the same way.
    ASSERT_TRUE(c.send_raw("70 00"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(c.send_raw("00 0000 0000 0000 "));
    EXPECT_TRUE(c.wait_for(CLIENT_OPEN));
}

TEST(SecondServer, OnABusyPortFailsToBind)
{
    ServerRoot first;
    ASSERT_TRUE(first.start()) << first.failure();
    ServerRoot second;
    // Overrides the second root's port with the one the first server already holds; the
    // configuration must be written after this for the run to see it.
    second.set("MASTER_PORT", std::to_string(first.port()));
    second.write_config();
    RunResult r = second.run();
    // The failure shows in three places: the bind error in the output of the run, the failed
    // service in the log, and status 1 from the server process.
    EXPECT_NE(r.output.find("Cannot bind socket - "), std::string::npos) << r.output;
    EXPECT_EQ(second.wait_server_exit(), 1);
    EXPECT_NE(second.log().find("Failed to open service on port"), std::string::npos) << second.log();

    // Every connection reaches the first server.
    for (int i = 0; i < 20; ++i) {
        Client c;
        ASSERT_TRUE(c.connect(first.port()));
        ASSERT_GT(c.greet(), 0);
        ASSERT_TRUE(c.send(GETTIME, 0, 0, 0));
        ASSERT_TRUE(c.wait_for(GETTIME)) << "connection " << i;
    }
}

}  // namespace
