// Track status and links over the wire, against the real server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue_fixture.h"
#include "harness/server_root.h"
#include "server/message.h"

using mevra_test::album_text;
using mevra_test::Client;
using mevra_test::entry_lines;
using mevra_test::Reply;
using mevra_test::ServerRoot;

namespace {

// Everything a connection received up to the answer to a request that
// writes nothing; the server handles one message after the other, so a
// broadcast of the request before it would be among them.
std::vector<Reply> until_marker(Client& client)
{
    std::vector<Reply> got;
    // 0xfffe stands for no album, so the query is answered without a write. The loop below also
    // ends when read() returns nothing, so a missing answer gives the messages so far and not an
    // endless wait.
    if (!client.send(LINK_QUERY, 0, 0xfffe, 0)) return got;
    while (auto r = client.read()) {
        if (r->code == (uint64_t)LINK_QUERY) break;
        got.push_back(*r);
    }
    return got;
}

std::vector<uint64_t> codes(const std::vector<Reply>& got)
{
    std::vector<uint64_t> out;
    for (const Reply& r : got) out.push_back(r.code);
    return out;
}

TEST(TrackStatusWire, ReplyComesBeforeTheBroadcastAndTheFilesAreRight)
{
    ServerRoot server;
    server.write_file("Data/cd0012", album_text(3));
    server.write_file("Media/0012_02.wav", "RIFF");
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    Client other = server.client();

    ASSERT_TRUE(c.send(UNPLAYABLE, 0, 12, 1));
    // read() takes the very next message, so here it proves the order; wait_for() passes over
    // messages with other codes and is used where the order is not at issue.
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
    // Eight characters are swapped for eight, and only the first match, track 1, changes. The
    // string is carried on from here, so the later comparison also shows that the 'U' survives.
    expected.replace(expected.find("03:58 - "), 8, "03:58 U ");
    EXPECT_EQ(server.read_file("Data/cd0012"), expected);

    ASSERT_TRUE(c.send(PLIST_ADD, 0, 12, 2, "current.lst"));
    // Taken here so that the PLIST_UPDATE awaited after OFFLINE is the one for the removal and not
    // the one for this add.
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
    // The 25 characters are 7 for the title with its line end and 18 up to the online flag. The
    // title is in the search text because track 3 has the same third line.
    expected.replace(expected.find("Song 2\n03:58 - 00000000 1"), 25, "Song 2\n03:58 - 00000000 0");
    EXPECT_EQ(server.read_file("Data/cd0012"), expected);

    // Linking track 3 to itself makes it the head of a chain, and linking track 1 to 12 3 puts it
    // behind. Each file names the head and then the next track, with 0000 00 at the end; the query
    // for track 1 gives the chain from its head.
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

// The queue's PLIST_DELETE made for OFFLINE is the asking client's: it gets
// the playlist handler's answer, the track removed or the no-change answer,
// and the others only the broadcasts.
TEST(TrackStatusWire, OfflineOfAQueuedTrackAndOfAnotherAnswerTheSenderForTheQueue)
{
    ServerRoot server;
    server.write_file("Data/cd0012", album_text(3));
    for (const char* media : {"Media/0012_01.wav", "Media/0012_02.wav", "Media/0012_03.wav"})
        server.write_file(media, "RIFF");
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    Client other = server.client();
    ASSERT_TRUE(c.send(PLIST_ADD, 0, 12, 1, "current.lst"));
    ASSERT_TRUE(c.send(PLIST_ADD, 0, 12, 2, "current.lst"));
    // Empties both connections of what the adds caused, so the lists below hold only the messages
    // of OFFLINE.
    until_marker(c);
    until_marker(other);

    // The lists mine and theirs are the full codes in order. The second case builds on the first:
    // by then track 2 is gone, and track 3 was never queued. A null queue means that no
    // PLIST_UPDATE is expected.
    static const struct {
        const char* what;
        int track;
        std::vector<uint64_t> mine, theirs;
        int64_t p2, p3;
        const char* text;
        const char* queue;
    } cases[] = {
        {"queued", 2, {OFFLINE, PLIST_DELETE, PLIST_UPDATE, ALBUM_WRITTEN}, {PLIST_UPDATE, ALBUM_WRITTEN},
         0, 2, "current.lst", "0012 01\n"},
        {"not queued", 3, {OFFLINE, PLIST_DELETE, ALBUM_WRITTEN}, {ALBUM_WRITTEN}, 0xffff, 99, "", nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(c.send(OFFLINE, 0, 12, k.track));
        // The sender's list is read first: once its query is answered, the server is done with
        // OFFLINE, so the other client's query comes after the broadcasts. The other way round, it
        // could overtake the request.
        std::vector<Reply> mine = until_marker(c);
        std::vector<Reply> theirs = until_marker(other);
        // Has to be an ASSERT, as mine[1] and mine[2] are used below.
        ASSERT_EQ(codes(mine), k.mine);
        EXPECT_EQ(codes(theirs), k.theirs);
        const Reply& answer = mine[1];
        EXPECT_EQ(answer.p2, k.p2);
        EXPECT_EQ(answer.p3, k.p3);
        EXPECT_EQ(answer.text, k.text);
        if (k.queue) {
            EXPECT_EQ(mine[2].text, k.queue);
        }
    }
    // The file writes a track as 0012/02, where the broadcast has 0012 02.
    EXPECT_EQ(server.read_file("PlayLists/current.lst").find("0012/02"), std::string::npos);
    EXPECT_NE(server.read_file("PlayLists/current.lst").find("0012/01"), std::string::npos);
}

// Every status code sent to the real server, each on its own track of album
// 12 with the old status of its case, so that the file on disk after a
// request shows that request's change and nothing else.
TEST(TrackStatusWire, EveryCodeAnswersThenWritesTheAlbumExceptOnUnplayable)
{
    constexpr char UNWRITTEN = 0;
    static const struct {
        int code;
        char old, expected;  // expected: the status in the file, UNWRITTEN when not rewritten
    } cases[] = {
        {UNPLAYABLE, 'S', 'U'}, {UNPLAYABLE, 'U', 'U'},  // rewritten even when already 'U'
        {OFFLINE, 'N', '-'},    {OFFLINE, 'U', 'U'},
        {SHORTLIST, '-', 'S'},  {SHORTLIST, 'U', 'S'},
        {DONOTPLAY, 'S', '-'},  {DONOTPLAY, 'U', UNWRITTEN},
        {NO_SELECT, '-', 'N'},  {NO_SELECT, 'U', UNWRITTEN},
        {80, 'S', UNWRITTEN},   {85, 'N', UNWRITTEN},
    };
    constexpr int tracks = sizeof cases / sizeof cases[0];
    // Indexed by track number, so element 0 is unused. The two vectors are the test's model of the
    // file: album() reads them by reference and gives the whole text expected at that moment.
    std::vector<char> status(tracks + 1, '-');
    std::vector<int> online(tracks + 1, 1);
    auto album = [&] {
        std::string text = entry_lines("Some Artist", "Some Album", "41:07 - 00000000 0 A60B3F0C 0");
        for (int t = 1; t <= tracks; ++t) {
            char third[64];
            snprintf(third, sizeof third, "03:58 %c 00000000 %d 00000000 0", status[t], online[t]);
            text += entry_lines("Some Artist", "Song " + std::to_string(t), third);
        }
        return text;
    };
    auto media = [](int t) {
        char name[32];
        snprintf(name, sizeof name, "Media/0012_%02d.wav", t);
        return std::string(name);
    };

    ServerRoot server;
    for (int t = 1; t <= tracks; ++t) {
        status[t] = cases[t - 1].old;
        server.write_file(media(t), "RIFF");
    }
    server.write_file("Data/cd0012", album());
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    Client other = server.client();

    auto written = [](const std::vector<Reply>& got) {
        std::vector<Reply> out;
        for (const Reply& r : got)
            if (r.code == (uint64_t)ALBUM_WRITTEN) out.push_back(r);
        return out;
    };

    // Row t - 1 belongs to track t: DONOTPLAY on 'U' is row 7 and so runs on track 8.
    for (int t = 1; t <= tracks; ++t) {
        const auto& k = cases[t - 1];
        SCOPED_TRACE(std::to_string(k.code) + " on '" + k.old + "', track " + std::to_string(t));
        const std::string before = server.read_file("Data/cd0012");
        ASSERT_TRUE(c.send(k.code, 0, 12, t));
        std::vector<Reply> mine = until_marker(c);
        std::vector<Reply> theirs = until_marker(other);

        ASSERT_FALSE(mine.empty()) << "no reply";
        EXPECT_EQ(mine[0].code, (uint64_t)k.code) << "the reply comes first";
        EXPECT_EQ(mine[0].p2, 1);
        EXPECT_EQ(mine[0].p3, 0);
        EXPECT_EQ(mine[0].text, "");
        for (const Reply& r : theirs) EXPECT_NE(r.code, (uint64_t)k.code) << "the reply is the sender's alone";

        if (k.expected == UNWRITTEN) {
            EXPECT_TRUE(written(mine).empty());
            EXPECT_TRUE(written(theirs).empty());
            EXPECT_EQ(server.read_file("Data/cd0012"), before);
        } else {
            // The model follows each request that writes, and the whole file is compared, so a
            // change to another track or the loss of an earlier one would show.
            status[t] = k.expected;
            if (k.code == OFFLINE) online[t] = 0;
            EXPECT_EQ(server.read_file("Data/cd0012"), album());
            ASSERT_EQ(written(mine).size(), 1u);
            ASSERT_EQ(written(theirs).size(), 1u);
            EXPECT_EQ(written(theirs)[0].p2, 12);
            EXPECT_EQ(written(theirs)[0].text, album());
        }
        // Holds for both branches: only OFFLINE removes the media file, even where the status
        // stays 'U'.
        EXPECT_EQ(server.exists(media(t)), k.code != OFFLINE);
    }
}

}  // namespace
