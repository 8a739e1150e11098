// The greeting on a connection that receives broadcasts before its answer:
// the server broadcasts to every connection it has accepted, greeted or not.
#include <gtest/gtest.h>

#include <memory>

#include "client/connection.h"
#include "harness/quiet_server.h"

using namespace mevra_test;

namespace {

TEST(ClientGreeting, BroadcastsAheadOfTheAnswerAreDroppedAndThoseAfterItKept)
{
    QuietServer::Behaviour behaviour;
    behaviour.broadcasts_before_greeting = 3;
    behaviour.broadcasts_after_greeting = 2;
    QuietServer server(behaviour);
    Connection c;
    ASSERT_TRUE(c.open("127.0.0.1", server.port())) << c.error();
    EXPECT_EQ(c.connection_number(), QuietServer::connection_number);
    // The two that followed the answer in the same write are the next read.
    auto msg = std::make_unique<Message>();
    for (int serial : {4, 5}) {
        ASSERT_EQ(c.read(*msg, 5000), Connection::Read::message) << serial;
        EXPECT_EQ(msg->code, static_cast<uint64_t>(PLIST_UPDATE));
        EXPECT_EQ(msg->p2, serial);
        EXPECT_STREQ(msg->text, "0001 01\n");
    }
    EXPECT_EQ(c.read(*msg, 0), Connection::Read::timeout);
}

TEST(ClientGreeting, BroadcastsWithoutAnAnswerEndWithinTheTimeBound)
{
    // Every broadcast is a message read, yet none answers the greeting: the
    // bound holds for the greeting as a whole, not for each message.
    QuietServer::Behaviour never_greets;
    never_greets.greets = false;
    QuietServer server(never_greets);
    Connection c;
    EXPECT_FALSE(c.open("127.0.0.1", server.port(), 300));
    EXPECT_NE(c.error().find("did not answer the greeting"), std::string::npos) << c.error();
    EXPECT_FALSE(c.is_open());
}

}  // namespace
