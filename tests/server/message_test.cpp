/*
 * Checks how messages turn into bytes and back, which clients a send reaches, what a failed write
 * does to a client slot, and how a message is laid out in the log. The codec tests work on single
 * messages and one socket pair, without a server process. The send tests put the near ends of
 * socket pairs into the global client table, call send_msg and read the far ends to see who got
 * what. The client table, console_fd and logfile are globals shared with the code under test, so a
 * value left behind can reach a later test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "client_pairs.h"
#include "server/log.h"
#include "server/send.h"
#include "server/message.h"
#include "server/service.h"
#include "server/startup.h"

namespace {

// Takes the message by non-const reference because encoding also stores the text's length in it.
// The string is built from the returned size, so a stray nul in the output would show up in the
// comparison.
std::string encoded(Message& msg)
{
    static char buf[MESSAGE_HEADER_SIZE + MESSAGE_TEXT_MAX + 1];
    size_t n = encode_message(msg, buf);
    return std::string(buf, n);
}

TEST(WireFormat, EncodesHeaderAndTextUpToTheFirstNul)
{
    static Message msg;
    clear_message(msg, ALBUM_READ);
    msg.p2 = 12;
    EXPECT_EQ(encoded(msg), "10 0000 000c 0000 0000 ");
    clear_message(msg, CLIENT_OPEN);
    msg.p1 = 0x0700;
    EXPECT_EQ(encoded(msg), "70 0700 0000 0000 0000 ");
    clear_message(msg, PLIST_ADD);
    // Copies six bytes: ab, a nul, cd and the closing nul. Only the two before the first nul are
    // sent, and length becomes 2.
    memcpy(msg.text, "ab\0cd", 6);
    EXPECT_EQ(encoded(msg), "31 0000 0000 0000 0002 ab");
    EXPECT_EQ(msg.length, 2u);
}

TEST(WireFormat, AHeaderSplitOnTheWayIsReadWhole)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::thread writer([&] {
        (void)!write(pair[1], "17 0000 00", 10);
        // The pause lets the reader meet the first ten bytes alone. They end inside p2, whose
        // halves 00 and 05 must join to 5.
        usleep(100000);
        (void)!write(pair[1], "05 0000 0002 ab", 15);
    });
    static Message msg;
    int got;
    // EXPECT rather than ASSERT: returning here would destroy a thread not yet joined, which ends
    // the whole program.
    EXPECT_TRUE(read_message(pair[0], msg, got, nullptr));
    // The writer must be finished before the test itself writes to pair[1], or their bytes could
    // mix.
    writer.join();
    EXPECT_EQ(msg.code, static_cast<uint64_t>(ALBUM_WRITTEN));
    EXPECT_EQ(msg.p2, 5);
    EXPECT_STREQ(msg.text, "ab");
    // A header whose rest never comes is still a connection gone.
    (void)!write(pair[1], "17 0000", 7);
    // Ends the stream after 7 of the 23 header bytes; with the sending side still open the reader
    // could go on waiting for the rest.
    shutdown(pair[1], SHUT_WR);
    EXPECT_FALSE(read_message(pair[0], msg, got, nullptr));
    close(pair[0]);
    close(pair[1]);
}

TEST(WireFormat, ParsesOnlyFiveHexadecimalNumbers)
{
    static const struct {
        const char* header;
        bool ok;
        uint64_t code;
        uint32_t length;
    } cases[] = {
        {"10 0000 000c 0000 0000 ", true, 16, 0},
        {"6D 0000 0001 0000 44E8 ", true, 0x6d, 0x44e8},
        {"71 0000 0000 0000 8000 ", true, 0x71, 0x8000},
        {"zz 0000 0000 0000 0000 ", false, 0, 0},
        {"10 0000 000c 0000      ", false, 0, 0},
        {"10-0000-000c-0000-0000 ", false, 0, 0},
        {"                       ", false, 0, 0},
    };
    for (const auto& c : cases) {
        static Message msg;
        EXPECT_EQ(parse_header(c.header, msg), c.ok) << c.header;
        // Only the verdict counts for a refused header; its fields are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(msg.code, c.code);
        EXPECT_EQ(msg.length, c.length);
    }
}

// Five numbers packed into 23 characters may hold one wider than its field;
// the echo of such a header would be longer than 23 characters and shift
// every later byte of the stream it goes back on.
TEST(WireFormat, RefusesANumberWiderThanItsField)
{
    // The first row holds the largest accepted values: ff for the code, ffff for the three
    // parameters, 8000 for the length. The shortest refusals go just one past a limit: 100, 10000
    // and 8001.
    static const struct {
        const char* header;
        bool taken;
    } cases[] = {
        {"ff ffff ffff ffff 8000 ", true},
        {"10 0 ffffffff 0 0      ", false},
        {"10 0 10000 0 0         ", false},
        {"10 10000 0 0 0         ", false},
        {"10 0 0 10000 0         ", false},
        {"100 0 0 0 0            ", false},
        {"10 0 0 0 8001          ", false},
    };
    for (const auto& c : cases) {
        static Message msg;
        EXPECT_EQ(take_header(c.header, 5, msg), c.taken) << c.header;
    }
}

// Client slots over socket pairs, read back from the far ends.
class ClientTable : public ClientPairs<3> {
protected:
    void SetUp() override
    {
        open_pairs();
        clients[1].audio = 1;
    }
    // A single read empties what one short message left, so the next case starts clean. The far
    // ends must not block, or a slot that was rightly sent nothing would hang the test.
    std::string received(int i)
    {
        char buf[256];
        ssize_t n = read(pairs_[i][1], buf, sizeof buf);
        return n > 0 ? std::string(buf, n) : "";
    }
    Message msg_{};
};

TEST_F(ClientTable, BroadcastsReachTheRightClients)
{
    static const struct {
        int dest;
        int console;  // slot index of the console, -1 none
        bool reach[3];
    } cases[] = {
        {DEST_CLIENTS, -1, {true, false, true}},
        {DEST_OTHERS, -1, {false, true, true}},  // origin is slot 0; audio clients included
        {DEST_CONSOLE, -1, {true, false, true}},
        {DEST_CONSOLE, 2, {false, false, true}},
        {DEST_ORIGIN, -1, {true, false, false}},
        {DEST_MASTER, -1, {false, false, false}},  // on the Master nothing is sent
    };
    for (const auto& c : cases) {
        // 0 stands for no console. DEST_CONSOLE then falls back to slots 0 and 2, the clients that
        // are not audio; with a console set, only that one is reached.
        console_fd = c.console >= 0 ? pairs_[c.console][0] : 0;
        clear_message(msg_, ALBUM_WRITTEN);
        msg_.origin = pairs_[0][0];
        set_text(msg_, "x");
        EXPECT_EQ(send_msg(msg_, c.dest), 0);
        // Slots that should get nothing are read too, which catches a message sent to the wrong
        // client.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(received(i) == "17 0000 0000 0000 0001 x", c.reach[i])
                << "dest " << c.dest << " slot " << i;
    }
}

TEST_F(ClientTable, BroadcastWithNoClientsWritesNothing)
{
    // The sockets stay open while every slot reads as unused, so the empty result comes from the
    // table and not from a broken connection.
    memset(clients, 0, sizeof clients);
    clear_message(msg_, ALBUM_WRITTEN);
    EXPECT_EQ(send_msg(msg_, DEST_CLIENTS), 0);
    EXPECT_EQ(received(0), "");
}

// A client that has just gone does not cut off the ones after it; its slot
// stays for the loop to clear when it reads the end.
TEST_F(ClientTable, ABroadcastGoesOnPastAConnectionThatHasGone)
{
    // Makes slot 1 an ordinary client, so that two live ones follow the broken slot 0.
    clients[1].audio = 0;
    close(pairs_[0][1]);
    pairs_[0][1] = -1;
    clear_message(msg_, ALBUM_WRITTEN);
    set_text(msg_, "x");
    // The result reports the one failure even though both later clients got the whole message.
    EXPECT_EQ(send_msg(msg_, DEST_CLIENTS), -1);
    EXPECT_EQ(received(1), "17 0000 0000 0000 0001 x");
    EXPECT_EQ(received(2), "17 0000 0000 0000 0001 x");
    EXPECT_EQ(clients[0].in_use, 1);
    EXPECT_EQ(log_text(), "");
}

// Unlike a broadcast, a failed reply to the origin closes the descriptor and clears its slot at
// once, and console_fd as well if it named the same client.
TEST_F(ClientTable, FailedReplyClearsTheSlotAndTheConsole)
{
    int fd = pairs_[2][0];
    console_fd = fd;
    close(pairs_[2][1]);
    pairs_[2][1] = -1;
    clear_message(msg_, 0xA4);
    msg_.origin = fd;
    msg_.p2 = 12;
    // Still 80 characters, with a newline at index 3. The log line shows it as * and cuts the text
    // to 72: three a, the * and 68 more a, while (80) keeps the full length.
    set_text(msg_, std::string(80, 'a').replace(3, 1, "\n").c_str());
    EXPECT_EQ(send_msg(msg_, DEST_ORIGIN), -1);
    EXPECT_EQ(clients[2].in_use, 0);
    EXPECT_EQ(clients[2].fd, 0);
    EXPECT_EQ(console_fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
    // The send has already closed this descriptor; -1 marks it as gone, since closing the number
    // again could hit one reused in the meantime.
    pairs_[2][0] = -1;
    std::string log = log_text();
    EXPECT_NE(log.find("Client(-1) fd=" + std::to_string(fd) +
                       " Write to Socket failed (3) - Broken pipe\n"),
              std::string::npos)
        << log;
    // The log pads the descriptor to two places, so the expected line is built the same way and
    // holds for one digit or two.
    char origin[8];
    snprintf(origin, sizeof origin, "%2d", fd);
    std::string line = "5433: " + std::string(origin) +
                       " 000000A4 0000    12=0x000C     0=0x0000 (80)aaa*" +
                       std::string(68, 'a') + "\r\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
}

TEST_F(ClientTable, FailedAlbumReadReplyWritesNoMessageLine)
{
    int fd = pairs_[0][0];
    close(pairs_[0][1]);
    pairs_[0][1] = -1;
    clear_message(msg_, ALBUM_READ);
    msg_.origin = fd;
    EXPECT_EQ(send_msg(msg_, DEST_ORIGIN), -1);
    pairs_[0][0] = -1;
    std::string log = log_text();
    EXPECT_NE(log.find("Write to Socket failed (3)"), std::string::npos);
    // The failed write itself is logged, but for this code the line with the message's contents is
    // left out, unlike for 0xA4 above.
    EXPECT_EQ(log.find("5433:"), std::string::npos);
}

TEST(MessageLog, NamedCodeIsPaddedToSixteen)
{
    logfile = tmpfile();
    static Message msg;
    clear_message(msg, PLIST_ADD);
    msg.origin = 7;
    msg.p1 = 0x0a;
    msg.p2 = 65535;
    set_text(msg, "short");
    pr_msg(5433, msg);
    rewind(logfile);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, logfile), nullptr);
    // Skips the 18 characters of prefix before the number. The name fills 16 places, p2 is
    // right-aligned in 5, and the 5 characters of text are padded with 67 spaces to 72.
    EXPECT_EQ(std::string(line).substr(18),
              "5433:  7 PLIST_ADD        000A 65535=0xFFFF     0=0x0000 (5)short" +
                  std::string(67, ' ') + "\r\n");
    fclose(logfile);
    // Leaves no pointer to the closed file behind for a later test to log into.
    logfile = nullptr;
}

}  // namespace
