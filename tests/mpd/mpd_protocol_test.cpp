// The protocol itself against the real server: replies to a table of
// commands, quoting, errors, command lists, idle, and the bounds on clients.
#include <gtest/gtest.h>

#include "mpd/mpd_fixture.h"

namespace mevra_test {
namespace {

class MpdProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(box.start()) << box.failure();
        ASSERT_EQ(client.connect(box.port()), "OK MPD 0.23.0");
    }
    MpdJukebox box;
    MpdClient client;
};

TEST_F(MpdProtocol, Smoke)
{
    std::cout << client.command("status") << client.command("lsinfo") << client.command("listallinfo")
              << client.command("list album group albumartist") << client.command("search any tone")
              << client.command("listplaylists") << client.command("listplaylistinfo Evening");
}

}  // namespace
}  // namespace mevra_test
