#include <gtest/gtest.h>

#include <string>

#include "harness/server_root.h"
#include "server/message.h"

using mevra_test::Client;
using mevra_test::ServerRoot;

namespace {

// Three lines for the album, then three per track: the artist, the title and a line that begins
// with the duration. album_file(2) therefore has nine lines.
std::string album_file(int tracks)
{
    std::string text = "Wire Artist\nWire Album\n41:07 - 00000000 0 A60B3F0C 0\n";
    for (int t = 1; t <= tracks; ++t)
        text += "Wire Artist\nTune " + std::to_string(t) + "\n03:58 - 00000000 1 00000000 0\n";
    return text;
}

TEST(PlaylistWire, QueueAndNamedListsAnswerAndAnnounceOverTheWire)
{
    ServerRoot server;
    server.write_file("Data/cd0001", album_file(6));
    server.write_file("PlayLists/rock",
                      "00000010 0001/01 x - y [00:00]\n00000011 0001/02 x - y [00:00]\n");
    ASSERT_TRUE(server.start()) << server.failure();
    Client a = server.client();
    EXPECT_TRUE(server.exists("PlayLists/current.lst")) << "the queue is created at start-up";
    Client b = server.client();

    ASSERT_TRUE(a.send(PLIST_ADD, 0, 1, 3, "current.lst"));
    auto answer = a.wait_for(PLIST_ADD);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->p2, 0);
    EXPECT_EQ(answer->p3, 3);
    EXPECT_EQ(answer->text, "current.lst");
    for (Client* c : {&a, &b}) {
        auto update = c->wait_for(PLIST_UPDATE);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->p2, 1);
        EXPECT_EQ(update->p3, 3);
        EXPECT_EQ(update->text, "0001 03\n");
    }
    // The search starts behind the stamp, because the time of the add is not known to the test.
    EXPECT_NE(server.read_file("PlayLists/current.lst")
                  .find(" 0001/03 Wire Artist                  - Tune 3                        [03:58]\n"),
              std::string::npos);

    ASSERT_TRUE(a.send(PLIST_DELETE, 0, 1, 1, "rock"));
    ASSERT_TRUE(a.wait_for(PLIST_DELETE));
    auto own = a.wait_for(PLIST_UPDATE);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->text, "0001 02\n");
    for (Client* c : {&a, &b}) {
        auto offline = c->wait_for(OFFLINE_PLIST_UPDATE);
        ASSERT_TRUE(offline);
        EXPECT_EQ(offline->p3, 1);
        EXPECT_EQ(offline->text, "rock\n0001 02\n");
    }
    // The entry left over keeps its stamp 00000011, while "x - y [00:00]" gives way to the texts
    // of album 1.
    EXPECT_EQ(server.read_file("PlayLists/rock"),
              "00000011 0001/02 Wire Artist                  - Tune 2                        [03:58]\n");

    ASSERT_TRUE(a.send(PLIST_KEEP, 0, 0, 0, "kept"));
    auto keep = a.wait_for(PLIST_KEEP);
    ASSERT_TRUE(keep);
    // This is the answer to a save that worked, as the comparison of the files shows.
    EXPECT_EQ(keep->p2, 0xffff);
    EXPECT_EQ(keep->p3, 99);
    EXPECT_EQ(server.read_file("PlayLists/kept"), server.read_file("PlayLists/current.lst"));

    ASSERT_TRUE(a.send(PLIST_ADD, 0, 1, 4, "../outside"));
    auto refused = a.wait_for(PLIST_ADD);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->p2, 0xffff);
    EXPECT_EQ(refused->p3, 99);
    EXPECT_FALSE(server.exists("outside"));
    EXPECT_TRUE(b.silent_for(200)) << "refusals are not announced";
}

// A playlist edited by hand: its indented entries are entries, the offline
// list takes any first word for the stamp, and the next edit loses nothing.
TEST(PlaylistWire, AHandEditedPlaylistIsListedAsItIsReadAndKeptWholeByAnEdit)
{
    ServerRoot server;
    server.write_file("Data/cd0001", album_file(6));
    const std::string by_hand = "# for Friday\n"
                                "  00000010 0001/01 x - y [00:00]\n"
                                "\t00000011 0001/02\n"
                                "X 0001/03 written without a stamp\n";
    server.write_file("PlayLists/hand", by_hand);
    ASSERT_TRUE(server.start()) << server.failure();
    Client a = server.client();

    ASSERT_TRUE(a.send(OFFLINE_PLIST_READ, 0, 0, 0, "hand"));
    auto listed = a.wait_for(OFFLINE_PLIST_READ);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->p3, 3);
    EXPECT_EQ(listed->text, "hand\n0001 01\n0001 02\n0001 03\n");

    ASSERT_TRUE(a.send(PLIST_ADD, 0, 1, 4, "hand"));
    auto added = a.wait_for(PLIST_UPDATE);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->text, "0001 01\n0001 02\n0001 04\n") << "the line without a stamp is no entry of the list";
    const std::string kept_and_normalised =
        "# for Friday\n"
        "00000010 0001/01 Wire Artist                  - Tune 1                        [03:58]\n"
        "00000011 0001/02 Wire Artist                  - Tune 2                        [03:58]\n"
        "X 0001/03 written without a stamp\n";
    const std::string file = server.read_file("PlayLists/hand");
    EXPECT_EQ(file.substr(0, kept_and_normalised.size()), kept_and_normalised);
    const std::string added_line = " 0001/04 Wire Artist                  - Tune 4                        [03:58]\n";
    EXPECT_EQ(file.size(), kept_and_normalised.size() + 8 + added_line.size()) << file;
    EXPECT_EQ(file.substr(file.size() - added_line.size()), added_line) << file;
}

TEST(PlaylistWire, DeletingAnAlbumCleansEveryPlaylist)
{
    ServerRoot server;
    server.write_file("Data/cd0001", album_file(2));
    server.write_file("Data/cd0002", album_file(2));
    server.write_file("PlayLists/mix", "00000001 0002/01\n00000002 0001/01\n00000003 0002/02\n");
    ASSERT_TRUE(server.start()) << server.failure();
    Client a = server.client();
    ASSERT_TRUE(a.send(ALBUM_DELETE, 0, 2, 0));
    ASSERT_TRUE(a.wait_for(ALBUM_DELETE));
    ASSERT_TRUE(a.greet() > 0);  // the audit ran before this was read
    // The first and third entries went with album 2. The one left keeps its stamp 00000002 and
    // gains the texts it lacked.
    EXPECT_EQ(server.read_file("PlayLists/mix"),
              "00000002 0001/01 Wire Artist                  - Tune 1                        [03:58]\n");
}

}  // namespace
