// Track status and links over the wire, against the real server.
#include <gtest/gtest.h>

#include <string>

#include "catalogue_fixture.h"
#include "harness/server_root.h"
#include "server/message.h"

using mevra_test::album_text;
using mevra_test::Client;
using mevra_test::ServerRoot;

namespace {

TEST(TrackStatusWire, ReplyComesBeforeTheBroadcastAndTheFilesAreRight)
{
    ServerRoot server;
    server.write_file("Data/cd0012", album_text(3));
    server.write_file("Media/0012_02.wav", "RIFF");
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    Client other = server.client();

    ASSERT_TRUE(c.send(UNPLAYABLE, 0, 12, 1));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, (uint64_t)UNPLAYABLE);
    EXPECT_EQ(r->p2, 1);
    EXPECT_EQ(r->p3, 0);
    auto w = c.read();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->code, (uint64_t)ALBUM_WRITTEN);
    auto seen = other.wait_for(ALBUM_WRITTEN);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->text, server.read_file("Data/cd0012"));
    std::string expected = album_text(3);
    expected.replace(expected.find("03:58 - "), 8, "03:58 U ");
    EXPECT_EQ(server.read_file("Data/cd0012"), expected);

    ASSERT_TRUE(c.send(PLIST_ADD, 0, 12, 2, "current.lst"));
    ASSERT_TRUE(c.wait_for(PLIST_UPDATE));
    ASSERT_TRUE(c.send(OFFLINE, 0, 12, 2));
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, (uint64_t)OFFLINE);
    auto update = c.wait_for(PLIST_UPDATE);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->text, "");
    ASSERT_TRUE(c.wait_for(ALBUM_WRITTEN));
    EXPECT_FALSE(server.exists("Media/0012_02.wav"));
    EXPECT_EQ(server.read_file("PlayLists/current.lst"), "");
    expected.replace(expected.find("Song 2\n03:58 - 00000000 1"), 25, "Song 2\n03:58 - 00000000 0");
    EXPECT_EQ(server.read_file("Data/cd0012"), expected);

    ASSERT_TRUE(c.send(LINK_TRACK, 0, 12, 3, "12 3"));
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, (uint64_t)LINK_TRACK);
    EXPECT_EQ(r->p2, 1);
    ASSERT_TRUE(c.send(LINK_TRACK, 0, 12, 1, "12 3"));
    ASSERT_TRUE(c.wait_for(LINK_TRACK));
    EXPECT_EQ(server.read_file("Links/0012_03"), "0012 03 0012 01\n");
    EXPECT_EQ(server.read_file("Links/0012_01"), "0012 03 0000 00\n");
    ASSERT_TRUE(c.send(LINK_QUERY, 0, 12, 1));
    r = c.wait_for(LINK_QUERY);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p2, 1);
    EXPECT_EQ(r->text, "12 3\n12 1\n");
    EXPECT_TRUE(c.silent_for(100)) << "links write no album file";
}

}  // namespace
