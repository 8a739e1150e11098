// Names in the server's tree that are not the regular files they seem: a
// symbolic link that leads nowhere (PlayLists is shared with other
// servers and their users), a FIFO.  Nothing is created outside the tree,
// and nothing blocks the server.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "harness/server_root.h"
#include "harness/tones.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

TEST(DanglingLink, InPlayListsCreatesNothingOutsideTheRoot)
{
    ServerRoot server;
    ServerRoot elsewhere;  // only a directory outside the first root
    std::string target = elsewhere.path("created-by-the-server");
    server.write_file("Data/cd0001", tone_album("Artist", "Album", 2));
    ASSERT_EQ(symlink(target.c_str(), server.path("PlayLists/shared.lst").c_str()), 0);
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    ASSERT_TRUE(c.send(PLIST_ADD, 0, 1, 1, "shared.lst"));
    auto reply = c.wait_for(PLIST_ADD);
    ASSERT_TRUE(reply);
    EXPECT_EQ(access(target.c_str(), F_OK), -1) << "a file was made through the link";
    EXPECT_NE(server.log().find("Problem opening playlist file for write - "), std::string::npos) << server.log();

    // An ordinary playlist is still created, for everyone to edit.
    ASSERT_TRUE(c.send(PLIST_ADD, 0, 1, 1, "mine.lst"));
    ASSERT_TRUE(c.wait_for(PLIST_ADD));
    EXPECT_TRUE(server.exists("PlayLists/mine.lst"));
}

TEST(Fifo, InTheRootIsRefusedAtOnce)
{
    ServerRoot server;
    ASSERT_EQ(mkfifo(server.path("pipe").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo(server.path("PlayLists/pipe.lst").c_str(), 0666), 0);
    server.write_file("Data/cd0001", tone_album("Artist", "Album", 2));
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();

    ASSERT_TRUE(c.send(HISTORY, 0, 0, 0, "pipe"));
    auto history = c.wait_for(HISTORY);
    ASSERT_TRUE(history) << "HISTORY is answered";
    EXPECT_EQ(history->p2, 0);
    EXPECT_EQ(history->text, "");
    EXPECT_NE(server.log().find("Problem opening history folder - "), std::string::npos) << server.log();

    ASSERT_TRUE(c.send(DIRLIST, 0, 0, 0, "pipe"));
    auto listing = c.wait_for(DIRLIST);
    ASSERT_TRUE(listing) << "DIRLIST is answered";
    EXPECT_EQ(listing->text, "");

    ASSERT_TRUE(c.send(OFFLINE_PLIST_READ, 0, 0, 0, "pipe.lst"));
    auto offline = c.wait_for(OFFLINE_PLIST_READ);
    ASSERT_TRUE(offline) << "OFFLINE_PLIST_READ is answered";
    EXPECT_EQ(offline->p2, 0xffff);

    // Deleting an album looks through every playlist for it.
    ASSERT_TRUE(c.send(ALBUM_DELETE, 0, 1, 0));
    ASSERT_TRUE(c.wait_for(ALBUM_DELETE));

    ASSERT_TRUE(c.send(GETTIME, 0, 0, 0));
    EXPECT_TRUE(c.wait_for(GETTIME)) << "the server serves on";
    EXPECT_NE(server.log().find("Cannot open playlist: \"pipe.lst\""), std::string::npos) << server.log();
}

}  // namespace
