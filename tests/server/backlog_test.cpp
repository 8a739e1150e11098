// Writes to clients never wait: what a socket does not take waits in the
// client's backlog, whole messages in order, and a client that stops reading
// is dropped once its backlog is full.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "client_pairs.h"
#include "server/log.h"
#include "server/message.h"
#include "server/send.h"
#include "server/service.h"
#include "server/startup.h"
#include "server/stream_owner.h"

namespace {

// Two clients over socket pairs with small buffers: slot 0 stops reading
// unless a test reads it, slot 1 is read by the test as it goes.
class Backlog : public ClientPairs<2> {
protected:
    void SetUp() override { open_pairs(4096); }
    // Sends ALBUM_WRITTEN number seq with a text of size bytes to dest.
    int send_numbered(int seq, size_t size, int dest = DEST_CLIENTS)
    {
        clear_message(msg_, ALBUM_WRITTEN);
        msg_.p3 = seq;
        std::string text(size, 'a' + seq % 26);
        set_text(msg_, text.c_str());
        return send_msg(msg_, dest);
    }
    // Everything the far end of slot i has now, appended to got_[i].
    void drain(int i)
    {
        char buf[65536];
        ssize_t n;
        while ((n = read(pairs_[i][1], buf, sizeof buf)) > 0) got_[i].append(buf, n);
    }
    // A client that reads: what waits for it goes out as the loop sends it.
    void keep_up(int i)
    {
        for (int round = 0; round < 100000; ++round) {
            drain(i);
            if (!clients[i].in_use || clients[i].out_len == 0) break;
            ASSERT_TRUE(send_backlog(clients[i]));
        }
    }
    // The messages in got_[i], cut by their headers; fails on a cut message.
    std::vector<Message*> parsed(int i)
    {
        std::vector<Message*> out;
        size_t at = 0;
        while (at + MESSAGE_HEADER_SIZE <= got_[i].size()) {
            auto* m = new Message{};
            EXPECT_TRUE(parse_header(got_[i].c_str() + at, *m)) << "at " << at;
            if (at + MESSAGE_HEADER_SIZE + m->length > got_[i].size()) {
                delete m;
                break;
            }
            std::string text = got_[i].substr(at + MESSAGE_HEADER_SIZE, m->length);
            EXPECT_EQ(text, std::string(m->length, 'a' + m->p3 % 26)) << "message " << m->p3;
            at += MESSAGE_HEADER_SIZE + m->length;
            out.push_back(m);
        }
        EXPECT_EQ(at, got_[i].size()) << "nothing is left of a message cut in the middle";
        return out;
    }
    // Drains slot 0 and sends its backlog until nothing waits.
    void catch_up() { keep_up(0); }
    std::string got_[2];
    Message msg_{};
};

TEST_F(Backlog, AClientThatLagsGetsEveryMessageWholeAndInOrder)
{
    // Far more than the socket holds, in sizes that cut messages anywhere.
    for (int seq = 0; seq < 200; ++seq) {
        ASSERT_EQ(send_numbered(seq, 100 + 997 * seq % 9000), 0);
        keep_up(1);
    }
    EXPECT_GT(clients[0].out_len, 0u) << "the socket did not take it all";
    catch_up();
    EXPECT_EQ(clients[0].out_len, 0u);
    for (int i = 0; i < 2; ++i) {
        auto got = parsed(i);
        ASSERT_EQ(got.size(), 200u) << "slot " << i;
        for (int seq = 0; seq < 200; ++seq) {
            EXPECT_EQ(got[seq]->p3, seq);
            delete got[seq];
        }
    }
    EXPECT_FALSE(stream_held_by(clients[0].fd, STREAM_CONTROL)) << "the word is free again";
}

TEST_F(Backlog, AClientPastItsBoundIsDroppedAndTheOthersAreServed)
{
    int fd = pairs_[0][0];
    console_fd = fd;
    int seq = 0;
    for (; seq < 1000 && clients[0].in_use; ++seq) {
        int r = send_numbered(seq, 20000);
        if (clients[0].in_use) {
            EXPECT_EQ(r, 0);
        }
        keep_up(1);
    }
    ASSERT_FALSE(clients[0].in_use) << "dropped before the test's end";
    EXPECT_GT(seq * 20000, static_cast<int>(client_backlog_max)) << "not before its bound";
    EXPECT_EQ(console_fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
    pairs_[0][0] = -1;
    std::string log = log_text();
    EXPECT_NE(log.find("Client(-3) fd=" + std::to_string(fd) +
                       " Write to Socket failed (3) - No buffer space available\n"),
              std::string::npos)
        << log.substr(0, 300);
    EXPECT_NE(log.find("5433: "), std::string::npos);
    // The broadcast that dropped it still reached the client after it, and
    // so does every later one.
    for (int more = 0; more < 5; ++more, ++seq) {
        ASSERT_EQ(send_numbered(seq, 20000), 0);
        keep_up(1);
    }
    auto got = parsed(1);
    ASSERT_EQ(got.size(), static_cast<size_t>(seq));
    for (Message* m : got) delete m;
}

TEST_F(Backlog, ABrokenClientDoesNotCostTheOthersTheirBroadcast)
{
    close(pairs_[0][1]);
    pairs_[0][1] = -1;
    EXPECT_EQ(send_numbered(0, 10), -1);
    keep_up(1);
    auto got = parsed(1);
    ASSERT_EQ(got.size(), 1u);
    delete got[0];
    EXPECT_EQ(clients[0].in_use, 1) << "the loop sees it end when it reads";
}

TEST_F(Backlog, TheTwoWritersOfAListenerTakeTurnsByWholeMessages)
{
    int fd = pairs_[0][0];
    const int32_t player = 4242;
    // The player is in the middle of a block: the message waits for it.
    ASSERT_TRUE(claim_stream(fd, player));
    ASSERT_EQ(send_numbered(0, 10, fd), 0);
    drain(0);
    EXPECT_EQ(got_[0], "");
    EXPECT_TRUE(backlog_blocked(clients[0]));
    ASSERT_TRUE(send_backlog(clients[0]));
    drain(0);
    EXPECT_EQ(got_[0], "") << "still the player's turn";
    release_stream(fd, player);
    EXPECT_FALSE(backlog_blocked(clients[0]));
    ASSERT_TRUE(send_backlog(clients[0]));
    drain(0);
    EXPECT_EQ(got_[0].size(), MESSAGE_HEADER_SIZE + 10);

    // A message the socket takes only in part keeps the word until its rest
    // is out, so the player's next block cannot land inside it.
    got_[0].clear();
    ASSERT_EQ(send_numbered(1, 30000, fd), 0);
    ASSERT_GT(clients[0].out_len, 0u);
    EXPECT_FALSE(claim_stream(fd, player));
    catch_up();
    EXPECT_TRUE(claim_stream(fd, player));
    release_stream(fd, player);
    auto got = parsed(0);
    ASSERT_EQ(got.size(), 1u);
    delete got[0];

    // A player killed in the middle of a block leaves the word to nobody.
    ASSERT_TRUE(claim_stream(fd, player));
    release_streams_of(player);
    EXPECT_FALSE(stream_held_by_other(fd, STREAM_CONTROL));
}

}  // namespace
