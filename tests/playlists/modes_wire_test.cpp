// Playing modes over the wire: the mode codes, the console client, the
// selection playlist and the mode report.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "harness/server_root.h"
#include "server/message.h"

using mevra_test::Client;
using mevra_test::ServerRoot;

namespace {

// Two entries are the fewest a selection playlist may have.
const char* const two_lines = "00000000 0001/01 A - B [00:01]\n00000000 0001/02 A - C [00:01]\n";

// Gives the mode number from p2, or -1 when no answer comes, which equals no mode a test expects.
int64_t mode_of(Client& c)
{
    c.send(GET_MODE, 0, 0, 0);
    auto m = c.wait_for(GET_MODE);
    return m ? m->p2 : -1;
}

TEST(PlayingModes, EveryModeCodeSetsItsModeAndTellsTheOthers)
{
    ServerRoot server;
    ASSERT_TRUE(server.start()) << server.failure();
    Client a = server.client(), b = server.client();
    EXPECT_EQ(mode_of(a), 2) << "Jukebox from the configuration";
    // The mode is the code less 176, so 181 sets mode 5. The server starts in mode 2, so 178 must
    // not come first: it would change nothing and b would wait for an announcement in vain. 177
    // makes a the console, so the codes after it have to come from a as well.
    for (int code : {176, 177, 179, 180, 181, 182, 178, 188, 191}) {
        ASSERT_TRUE(a.send(code, 0, 7, 7, "ignored"));
        auto answer = a.wait_for(code);
        ASSERT_TRUE(answer) << code;
        EXPECT_EQ(answer->p2, 1) << code;
        EXPECT_EQ(answer->p3, 0) << code;
        EXPECT_TRUE(answer->text.empty());
        auto change = b.wait_for(CHANGE_MODE);
        ASSERT_TRUE(change) << code;
        EXPECT_EQ(change->p2, code - 176);
        EXPECT_EQ(mode_of(a), code - 176);
    }
    // The same mode again changes nothing to announce.
    ASSERT_TRUE(a.send(191, 0, 0, 0));
    // Once the answer is here the repeat has been handled, and b has already read the earlier
    // changes, so its silence means that nothing new was announced.
    ASSERT_TRUE(a.wait_for(191));
    EXPECT_TRUE(b.silent_for(200));
}

TEST(PlayingModes, OnlyTheConsoleChangesModesWhileThereIsOne)
{
    ServerRoot server;
    ASSERT_TRUE(server.start()) << server.failure();
    Client a = server.client(), b = server.client();
    ASSERT_TRUE(a.send(CONSOLE, 0, 0, 0));
    ASSERT_TRUE(a.wait_for(CONSOLE));

    // The refusal covers stopping the service and the machine as well as the modes. It comes back
    // under the code that was sent, with p2 = 0.
    static const int refused_codes[] = {RANDOM, SET_PLIST, STOP_SERVICE, REBOOT, SHUTDOWN};
    for (int code : refused_codes) {
        ASSERT_TRUE(b.send(code, 0, 0, 0, "x"));
        auto refused = b.wait_for(code);
        ASSERT_TRUE(refused) << code;
        EXPECT_EQ(refused->p2, 0) << code;
    }
    EXPECT_EQ(mode_of(b), 1);
    EXPECT_EQ(server.wait_server_exit(200), -1) << "a refused STOP_SERVICE stops nothing";

    // The console giving up its mode gives up the console.
    ASSERT_TRUE(a.send(RANDOM, 0, 0, 0));
    // Awaited before b sends, because requests on two connections have no fixed order between
    // them.
    ASSERT_TRUE(a.wait_for(RANDOM));
    ASSERT_TRUE(b.send(MIXED, 0, 0, 0));
    auto taken = b.wait_for(MIXED);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->p2, 1);

    // So does its going away.
    ASSERT_TRUE(b.send(CONSOLE, 0, 0, 0));
    ASSERT_TRUE(b.wait_for(CONSOLE));
    b.close();
    // The server serves a's requests and b's end in the order their
    // sockets come, so a asks until the end has been seen.
    int64_t answer = 0;
    // The first try goes out at once and the others 20 ms apart, up to 50 in all. The answer
    // starts at 0, the value of a refusal, so running out of tries fails the check below.
    for (int i = 0; i < 50 && answer != 1; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(a.send(JUKEBOX, 0, 0, 0));
        auto free_again = a.wait_for(JUKEBOX);
        ASSERT_TRUE(free_again);
        answer = free_again->p2;
    }
    EXPECT_EQ(answer, 1) << "the console's end frees the mode";
}

TEST(PlayingModes, SelectionPlaylistIsFoundWithoutRegardToCaseAndMustHoldTwoEntries)
{
    ServerRoot server;
    server.write_file("PlayLists/Rock", two_lines);
    server.write_file("PlayLists/one", "00000000 0001/01 A - B [00:01]\n");
    ASSERT_TRUE(server.start()) << server.failure();
    Client a = server.client(), b = server.client();

    // The rows share one server, so selection and mode carry over. Row one selects Rock and the
    // refusals after it must leave it selected. In p3, 2 means that the playlist was not found and
    // 3 that it is too small. The missing list leaves mode 2 in place, while the small one is
    // refused and mode 5 is still set.
    static const struct {
        const char* name;
        int64_t mode;  // p2: the mode to set, 0 keeps it
        int64_t p2, p3;
        const char* selected;
        int64_t mode_after;
    } cases[] = {
        {"ROCK", 0, 1, 0, "Rock", 2},
        {"one", 0, 0, 3, "Rock", 2},
        {"missing", 5, 0, 2, "Rock", 2},
        {"one", 5, 0, 3, "Rock", 5},
        {"../Data/Rock", 0, 0, 2, "Rock", 5},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(a.send(SET_PLIST, 0, k.mode, 0, k.name));
        auto answer = a.wait_for(SET_PLIST);
        ASSERT_TRUE(answer) << k.name;
        EXPECT_EQ(answer->p2, k.p2) << k.name;
        EXPECT_EQ(answer->p3, k.p3) << k.name;
        if (k.p2 == 1) {
            // The answer repeats the name as sent, ROCK, whereas GET_PLIST gives the file's
            // spelling, Rock.
            EXPECT_EQ(answer->text, k.name);
            // Taking the second answer here also keeps it from being mistaken for the answer to
            // the next row.
            auto again = a.wait_for(SET_PLIST);
            ASSERT_TRUE(again) << "the answer comes twice without an announcement";
        }
        ASSERT_TRUE(a.send(GET_PLIST, 0, 0, 0));
        auto selected = a.wait_for(GET_PLIST);
        ASSERT_TRUE(selected);
        EXPECT_EQ(selected->text, k.selected) << k.name;
        EXPECT_EQ(mode_of(a), k.mode_after) << k.name;
    }
    EXPECT_NE(server.log().find("Playlist \"PlayLists/one\" is too small: 1 entries"),
              std::string::npos);

    // With the announce flag every client hears of it, the sender as its second answer.
    ASSERT_TRUE(a.send(SET_PLIST, 0, 6, 1, "rock"));
    ASSERT_TRUE(a.wait_for(SET_PLIST));
    for (Client* c : {&a, &b}) {
        auto change = c->wait_for(CHANGE_MODE);
        ASSERT_TRUE(change);
        EXPECT_EQ(change->p2, 6);
        EXPECT_EQ(change->p3, 1);
        EXPECT_EQ(change->text, "Rock");
    }
}

TEST(PlayingModes, TheConfiguredModeIsReadWithoutRegardToCase)
{
    static const struct {
        const char* setting;
        int64_t mode;
    } cases[] = {{"play-mixed", 6}, {"RANDOM", 3}, {"Shuffle", 0}};
    for (const auto& k : cases) {
        ServerRoot server;
        // Set before the start, when the configuration is read, so each setting gets a server of
        // its own, which ends with the loop's scope.
        server.set("PLAYING_MODE", k.setting);
        ASSERT_TRUE(server.start()) << server.failure();
        Client c = server.client();
        EXPECT_EQ(mode_of(c), k.mode) << k.setting;
    }
}

}  // namespace
