#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "harness/server_root.h"
#include "server/message.h"

using mevra_test::Client;
using mevra_test::ServerRoot;

namespace {

TEST(Greeting, ReplyCarriesTheDescriptorAndEchoesTheRest)
{
    ServerRoot server;
    ASSERT_TRUE(server.start()) << server.failure();
    Client c;
    ASSERT_TRUE(c.connect(server.port()));
    // A length that a greeting must not make the server read: the next
    // message follows at once and must be framed correctly.
    ASSERT_TRUE(c.send_raw("70 0000 0001 0002 0005 "));
    auto greeting = c.wait_for(CLIENT_OPEN);
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->p1 % 256, 0);
    EXPECT_GE(greeting->p1 / 256, 3) << "descriptors 0, 1 and 2 are never given to a client";
    EXPECT_EQ(greeting->p2, 1);
    EXPECT_EQ(greeting->p3, 2);
    EXPECT_EQ(greeting->text, "");
    ASSERT_TRUE(c.send(OFFLINE_PLIST_READ, 0, 0, 0, "none.lst"));
    auto reply = c.wait_for(OFFLINE_PLIST_READ);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->p2, 0xffff);
    EXPECT_EQ(reply->text, "none.lst");
}

TEST(ServiceLoop, SeventeenthClientIsRefusedAndTheFirstSixteenServed)
{
    ServerRoot server;
    ASSERT_TRUE(server.start()) << server.failure();
    std::vector<Client> first(16);
    for (auto& c : first) {
        ASSERT_TRUE(c.connect(server.port()));
        ASSERT_GT(c.greet(), 0);
    }
    Client extra;
    ASSERT_TRUE(extra.connect(server.port()));
    ASSERT_TRUE(server.wait_for_log("MAXCLIENT (16) exceeded"));
    extra.send(CLIENT_OPEN, 0, 0, 0);
    EXPECT_FALSE(extra.read(500)) << "the 17th client is never answered";
    for (auto& c : first) EXPECT_GT(c.greet(), 0);

    // A freed slot takes the next client.  Two round trips on another
    // connection make sure the server has seen the close.
    first[5].close();
    EXPECT_GT(first[0].greet(), 0);
    EXPECT_GT(first[0].greet(), 0);
    Client late;
    ASSERT_TRUE(late.connect(server.port()));
    EXPECT_GT(late.greet(), 0);
}

TEST(BadInput, ConnectionIsDroppedAndEveryoneElseServedOn)
{
    static const struct {
        const char* fault;
        std::string bytes;
        bool close_after;
    } cases[] = {
        {"header that is not five hexadecimal numbers", "xx 0000 0000 0000 0000 ", false},
        {"length above the limit", "31 0000 0000 0000 8001 ", false},
        {"connection closed inside the header", "31 0000 00", true},
        {"client stalls inside the header", "31 0000 00", false},
        {"connection closed inside the text", "71 0000 0000 0000 000a abc", true},
        {"client stalls inside the text", "71 0000 0000 0000 000a abc", false},
    };
    ServerRoot server;
    ASSERT_TRUE(server.start()) << server.failure();
    Client bystander = server.client();
    for (const auto& c : cases) {
        Client bad;
        ASSERT_TRUE(bad.connect(server.port())) << c.fault;
        ASSERT_GT(bad.greet(), 0) << c.fault;
        ASSERT_TRUE(bad.send_raw(c.bytes)) << c.fault;
        if (c.close_after)
            bad.close();
        else
            EXPECT_TRUE(bad.wait_closed(10000)) << c.fault << ": the server closes it";
        EXPECT_GT(bystander.greet(), 0) << c.fault;
    }
    // Every slot the bad clients took is free again.
    std::vector<Client> full(15);
    for (auto& c : full) {
        ASSERT_TRUE(c.connect(server.port()));
        EXPECT_GT(c.greet(), 0);
    }
}

TEST(SlowSender, HoldsUpNobodyWhileItsTextIsOnItsWay)
{
    ServerRoot server;
    ASSERT_TRUE(server.start()) << server.failure();
    Client bystander = server.client();
    Client slow = server.client(), stalled = server.client();
    ASSERT_TRUE(slow.send_raw("25 0000 0000 0000 000a abc"));
    ASSERT_TRUE(stalled.send_raw("25 0000 0000 0000 000a abc"));

    // Both texts are still awaited when the bystander is answered: neither
    // sender made the server wait for it.
    EXPECT_GT(bystander.greet(), 0);
    EXPECT_TRUE(bystander.send(GETTIME, 0, 0, 0));
    EXPECT_TRUE(bystander.wait_for(GETTIME, 1000)) << "answered while two texts are on their way";
    EXPECT_FALSE(stalled.wait_closed(0)) << "the stalled sender's time is not up yet";

    // The rest of a text that comes in time makes the whole message.
    ASSERT_TRUE(slow.send_raw("defghij"));
    EXPECT_TRUE(slow.wait_for(GETTIME, 2000)) << "the message completed in pieces is served";

    // One that never comes closes only its own connection.
    EXPECT_TRUE(stalled.wait_closed(10000));
    EXPECT_FALSE(slow.closed());
    EXPECT_GT(slow.greet(), 0);
    EXPECT_GT(bystander.greet(), 0);
}

}  // namespace
