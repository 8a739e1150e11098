/*
 * Sends raw messages to a running Master and compares the replies field by field. The playlist
 * tests write their files before the server starts, then ask for them by name, covering odd lines,
 * refused names and a list too long for one message. The last test relies on the order of messages
 * on one connection to show that unknown codes get no reply.
 */
#include <gtest/gtest.h>

#include <string>

#include "harness/server_root.h"
#include "server/message.h"

using mevra_test::Client;
using mevra_test::ServerRoot;

namespace {

TEST(OfflinePlaylistRead, AnswersShortListsAndRefusesOtherNames)
{
    ServerRoot server;
    server.write_file("PlayLists/three.lst",
                      "65A1B2C3 0012/03 Some Artist                  - First Song                    [03:58]\n"
                      "not an entry line\n"
                      "00000000 12345/01 outside the album table\n"
                      "00000000 0001/01 A                            - B                             [01:00]\n"
                      "00000001 2999/99 A                            - B                             [01:00]\n");
    server.write_file("Data/secret.lst", "00000000 0001/01 x - y [00:01]\n");
    // The first word stands for the stamp, whatever it is.
    server.write_file("PlayLists/nostamp.lst",
                      "X 9/5\n0x 9/5\n-1 9/5\n+a 9/5\n 1 9/5\n1X 9/5\n00000010000000001 9/5\n"
                      "0000000a 0009/04 A - B [00:01]\n");
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();

    // A list that is read gives p2 0, its number of entries in p3, and its name followed by one
    // line per entry. A refusal gives p2 0xffff and the name alone. Of the five lines in
    // three.lst, the one that is no entry and the one for album 12345 are left out, so p3 is 3.
    static const struct {
        const char* name;
        int64_t p2, p3;
        const char* text;
    } cases[] = {
        {"three.lst", 0, 3, "three.lst\n0012 03\n0001 01\n2999 99\n"},
        {"nostamp.lst", 0, 8, "nostamp.lst\n0009 05\n0009 05\n0009 05\n0009 05\n0009 05\n0009 05\n0009 05\n0009 04\n"},
        {"missing.lst", 0xffff, 0, "missing.lst"},
        {"../Data/secret.lst", 0xffff, 0, "../Data/secret.lst"},
        {"..", 0xffff, 0, ".."},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(c.send(OFFLINE_PLIST_READ, 7, 5, 9, k.name));
        auto reply = c.wait_for(OFFLINE_PLIST_READ);
        ASSERT_TRUE(reply) << k.name;
        EXPECT_EQ(reply->p1, 7) << k.name;
        EXPECT_EQ(reply->p2, k.p2) << k.name;
        EXPECT_EQ(reply->p3, k.p3) << k.name;
        EXPECT_EQ(reply->text, k.text) << k.name;
    }
}

TEST(OfflinePlaylistRead, LongPlaylistIsCutToFitOneMessage)
{
    ServerRoot server;
    std::string lines;
    for (int i = 0; i < 5000; ++i)
        lines += "00000000 0001/01 A - B [00:01]\n";
    server.write_file("PlayLists/long.lst", lines);
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    ASSERT_TRUE(c.send(OFFLINE_PLIST_READ, 0, 0, 0, "long.lst"));
    auto reply = c.wait_for(OFFLINE_PLIST_READ);
    ASSERT_TRUE(reply);
    EXPECT_LE(reply->text.size(), 32768u);
    // The name and its newline take 9 bytes and each entry 8. 4094 entries make 32761 bytes and
    // one more would make 32769, so the list is cut there, just above the lower bound checked
    // next.
    EXPECT_EQ(static_cast<size_t>(reply->p3), (reply->text.size() - 9) / 8);
    EXPECT_GT(reply->text.size(), 32760u);
}

TEST(Dispatcher, CodesWithoutAHandlerAreDropped)
{
    ServerRoot server;
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    for (int code : {0x00, 0x0f, 0x19, 0x90, 0xc5, 0xff, 0x4d, 0x6a, 0x7f})
        ASSERT_TRUE(c.send(code, 0, 1, 2, "text"));
    // The greeting reply is the very next message: nothing answered the rest.
    ASSERT_TRUE(c.send(CLIENT_OPEN, 0, 0, 0));
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->code, static_cast<uint64_t>(CLIENT_OPEN));
}

}  // namespace
