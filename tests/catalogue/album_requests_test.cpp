// The album requests over the wire, against the real server.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "catalogue_fixture.h"
#include "harness/server_root.h"
#include "server/message.h"

using mevra_test::album_text;
using mevra_test::Client;
using mevra_test::entry_lines;
using mevra_test::ServerRoot;

namespace {

// The greeting's answer holds the descriptor above its low eight bits: 1795 / 256 gives 7. The
// tests compare it with p3 of the number requests and write it into a header as the album's owner.
int origin_fd(Client& c) { return static_cast<int>(c.greet() / 256); }

// A failed read is told by p2 alone: 0xfffd for a number past the last album, 0xfffe for a gap
// below it and for the numbers from 9000 up that hold nothing. The text is empty in both cases.
TEST(AlbumRead, AnswersTheFileOrWhyThereIsNone)
{
    ServerRoot server;
    // Albums 1, 2 and 4 make 3 a gap and 4 the end of the catalogue.
    for (int n : {1, 2, 4}) server.write_file("Data/cd000" + std::to_string(n), album_text(n));
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();

    static const struct {
        int64_t album;
        int64_t expected_p2;
        bool has_text;
    } cases[] = {
        {2, 2, true},         {3, 0xfffe, false},  // a gap below the last album
        {5, 0xfffd, false},   {8999, 0xfffd, false},  // walked past the end
        {9000, 0xfffe, false}, {9020, 0xfffe, false}, {9021, 0xfffe, false},
        {0xfffe, 0xfffe, false}, {0xffff, 0xfffe, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.album);
        // The 7 in p3 means nothing to the request; it has to come back unchanged even when there
        // is no album.
        ASSERT_TRUE(c.send(ALBUM_READ, 0, k.album, 7));
        auto r = c.wait_for(ALBUM_READ);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->p2, k.expected_p2);
        EXPECT_EQ(r->p3, 7);
        EXPECT_EQ(r->text, k.has_text ? album_text(2) : "");
    }

    // An album file that appears later is loaded when first asked for and
    // moves the end of the catalogue.
    server.write_file("Data/cd0050", album_text(3));
    // 50 lies past the old end at 4, so answering from the table alone would give 0xfffd, as it
    // did for 5.
    ASSERT_TRUE(c.send(ALBUM_READ, 0, 50, 0));
    auto r = c.wait_for(ALBUM_READ);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, album_text(3));
    // With the end now at 50, the missing 40 counts as a gap and no longer as past the end.
    ASSERT_TRUE(c.send(ALBUM_READ, 0, 40, 0));
    r = c.wait_for(ALBUM_READ);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p2, 0xfffe);
}

// Track 0 is the header entry. p2 repeats the album number even when the track does not exist, so
// only the empty text tells a client that track 150 is missing; album 13 lies past the end at 12
// and gets 0xfffd.
TEST(TrackRead, AnswersOneEntry)
{
    ServerRoot server;
    server.write_file("Data/cd0012", album_text(3));
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    static const struct {
        int64_t album, track, expected_p2;
        std::string text;
    } cases[] = {
        {12, 0, 12, entry_lines("Some Artist", "Some Album", "41:07 - 00000000 0 A60B3F0C 0")},
        {12, 2, 12, entry_lines("Some Artist", "Song 2", "03:58 - 00000000 1 00000000 0")},
        {12, 150, 12, ""},  // no such entry: answered, nothing read
        {13, 1, 0xfffd, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.track);
        ASSERT_TRUE(c.send(TRACK_READ, 0, k.album, k.track));
        auto r = c.wait_for(TRACK_READ);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->p2, k.expected_p2);
        EXPECT_EQ(r->p3, k.track);
        EXPECT_EQ(r->text, k.text);
    }
}

// The order matters here: the writer first gets its own request back, then everyone, the writer
// included, gets ALBUM_WRITTEN with the text.
TEST(AlbumWrite, EchoesThenWritesTheFileAndTellsEveryClient)
{
    ServerRoot server;
    ASSERT_TRUE(server.start()) << server.failure();
    Client writer = server.client();
    Client other = server.client();
    std::string text = album_text(2);
    // Two blanks are added at the end of the title. Reading an album file would drop them, so
    // finding them in the echo, the broadcast and the file shows that the client's text is taken
    // as sent.
    text.replace(text.find("Song 1"), 6, "Song 1  ");  // blanks from a client stay
    ASSERT_TRUE(writer.send(ALBUM_WRITE, 0, 77, 5, text));
    // read takes the very next message, which proves that nothing comes before the echo; wait_for
    // would pass over other messages.
    auto echo = writer.read();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->code, static_cast<uint64_t>(ALBUM_WRITE));
    EXPECT_EQ(echo->p2, 77);
    EXPECT_EQ(echo->p3, 5);
    EXPECT_EQ(echo->text, text);
    for (Client* c : {&writer, &other}) {
        auto w = c->wait_for(ALBUM_WRITTEN);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->p2, 77);
        EXPECT_EQ(w->text, text);
    }
    EXPECT_EQ(server.read_file("Data/cd0077"), text);
    struct stat st;
    ASSERT_EQ(stat(server.path("Data/cd0077").c_str(), &st), 0);
    // The permission bits are compared whole, so the server's umask must not have taken any away.
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    // A number outside the table is echoed and written nowhere.
    ASSERT_TRUE(writer.send(ALBUM_WRITE, 0, 9500, 0, text));
    // Once the echo is here the request has been taken, and the other client must hear nothing of
    // it. The single file in Data is still album 77.
    ASSERT_TRUE(writer.wait_for(ALBUM_WRITE));
    EXPECT_TRUE(other.silent_for(200));
    EXPECT_EQ(server.list_dir("Data").size(), 1u);
}

// The third line of track 3 has letters where numbers belong. The track is dropped, and the two
// before it are written back as the whole album.
TEST(AlbumWrite, DamagedFileIsRepairedAtStartUp)
{
    ServerRoot server;
    std::string good = album_text(2);
    server.write_file("Data/cd0012", good + "Some Artist\nSong 3\n03:58 S xyz\n");
    ASSERT_TRUE(server.start()) << server.failure();
    EXPECT_TRUE(server.wait_for_log(
        "Possible corruption: album 0012 track 03: \"03:58 S xyz\n\""));
    EXPECT_TRUE(server.wait_for_log("Album 0012 re-written"));
    // The file is compared only after the log has told of the rewrite.
    EXPECT_EQ(server.read_file("Data/cd0012"), good);
}

// Album 17 has a data file, a sound file and two playlist entries, with an entry of album 4
// between them. Everything of 17 must go and everything of 4 must stay.
TEST(AlbumDelete, RemovesFilesSlotAndPlaylistEntries)
{
    ServerRoot server;
    server.write_file("Data/cd0017", album_text(2));
    server.write_file("Data/cd0004", album_text(1));
    server.write_file("Media/0017_01.wav", "RIFF");
    server.write_file("Media/0004_01.wav", "RIFF");
    server.write_file("PlayLists/mix.lst",
                      "00000001 0017/01 x\n00000002 0004/01 x\n00000003 0017/02 x\n");
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    Client other = server.client();
    ASSERT_TRUE(c.send(ALBUM_DELETE, 0, 17, 0));
    auto echo = c.read();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->code, static_cast<uint64_t>(ALBUM_DELETE));
    EXPECT_EQ(echo->p2, 17);
    auto gone = other.wait_for(ALBUM_DELETED);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->p2, 17);
    EXPECT_FALSE(server.exists("Data/cd0017"));
    EXPECT_FALSE(server.exists("Media/0017_01.wav"));
    EXPECT_TRUE(server.exists("Media/0004_01.wav"));
    // The audit has run by the time the next request is answered.
    ASSERT_TRUE(c.send(ALBUM_READ, 0, 17, 0));
    auto r = c.wait_for(ALBUM_READ);
    ASSERT_TRUE(r);
    // 0xfffe and not 0xfffd: deleting the last album leaves the end of the catalogue at 17, so its
    // number now reads as a gap.
    EXPECT_EQ(r->p2, 0xfffe);
    std::string mix = server.read_file("PlayLists/mix.lst");
    EXPECT_EQ(mix.find("0017/"), std::string::npos) << mix;
    // The remaining entry keeps its number 00000002, while the audit replaces its label x with one
    // made from the album.
    EXPECT_NE(mix.find("00000002 0004/01 Some Artist"), std::string::npos) << mix;

    // A number outside the table only gets its echo.
    ASSERT_TRUE(c.send(ALBUM_DELETE, 0, 0xfffe, 0));
    ASSERT_TRUE(c.wait_for(ALBUM_DELETE));
    EXPECT_TRUE(other.silent_for(200));
}

TEST(AlbumNumbers, TemporaryAndNewNumbersAndOwnership)
{
    ServerRoot server;
    for (int n : {1, 2, 4}) server.write_file("Data/cd000" + std::to_string(n), album_text(1));
    server.write_file("Data/cd3000", album_text(1));
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    int fd = origin_fd(c);

    // The slot stays free until written, so both askers get the same number.
    for (int i = 0; i < 2; ++i) {
        // Asking reserves nothing. The answer carries the first free temporary number in p2, the
        // asker's descriptor in p3 and the text unchanged.
        ASSERT_TRUE(c.send(ALBUM_TEMP, 0, 0, 0, "t"));
        auto r = c.wait_for(ALBUM_TEMP);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->p2, 9000);
        EXPECT_EQ(r->p3, fd);
        EXPECT_EQ(r->text, "t");
    }

    // The answer is the first free number above the one given: from 1 it passes over 2, which is
    // in use, and gives 3; from 4 it gives 5. From 3000 and 5000 there is none to give, and then
    // both p2 and p3 are 0.
    static const struct {
        int64_t from, p2, p3_is_fd;
    } news[] = {{1, 3, 1}, {0, 3, 1}, {4, 5, 1}, {3000, 0, 0}, {5000, 0, 0}};
    for (const auto& k : news) {
        SCOPED_TRACE(k.from);
        ASSERT_TRUE(c.send(ALBUM_NEW, 0, k.from, 0));
        auto r = c.wait_for(ALBUM_NEW);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->p2, k.p2);
        EXPECT_EQ(r->p3, k.p3_is_fd ? fd : 0);
    }

    // The owner writes the temporary album; when it goes, the album stays
    // but has no owner any more.
    std::string text = album_text(1);
    // The last number of the header's third line is the owner. Putting the descriptor there ties
    // the album to this connection.
    text.replace(text.find("A60B3F0C 0"), 10, "A60B3F0C " + std::to_string(fd));
    ASSERT_TRUE(c.send(ALBUM_WRITE, 0, 9000, 0, text));
    ASSERT_TRUE(c.wait_for(ALBUM_WRITTEN));
    ASSERT_TRUE(c.send(ALBUM_TEMP, 0, 0, 0));
    auto next = c.wait_for(ALBUM_TEMP);
    ASSERT_TRUE(next);
    // Now that 9000 is written its slot is taken, so the next asker gets 9001.
    EXPECT_EQ(next->p2, 9001);
    c.close();
    Client d = server.client();
    d.greet();  // the server has seen the close once this is answered
    ASSERT_TRUE(d.send(TRACK_READ, 0, 9000, 0));
    auto header = d.wait_for(TRACK_READ);
    ASSERT_TRUE(header);
    EXPECT_NE(header->text.find("A60B3F0C 0\n"), std::string::npos) << header->text;
}

TEST(AlbumRefresh, RereadsFilesChangedBehindTheServer)
{
    ServerRoot server;
    server.write_file("Data/cd0001", album_text(1));
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    // The files change while the server runs, so its table still holds the one-track album 1 and
    // knows nothing of 9 or the drive's album.
    server.write_file("Data/cd0001", album_text(2));
    server.write_file("Data/cd0009", album_text(3));
    server.write_file("Local/cd0000", album_text(4));

    // ALBUM_WRITTEN reloads one album and is not answered.
    ASSERT_TRUE(c.send(ALBUM_WRITTEN, 0, 1, 0));
    EXPECT_TRUE(c.silent_for(200));
    ASSERT_TRUE(c.send(ALBUM_READ, 0, 1, 0));
    auto r = c.wait_for(ALBUM_READ);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, album_text(2));

    ASSERT_TRUE(c.send(REFRESH, 0, 0, 0));
    ASSERT_TRUE(c.wait_for(REFRESH));
    // REFRESH takes in both places: album 0 comes from Local with four tracks, album 9 from Data
    // with three.
    for (auto [n, tracks] : {std::pair{0, 4}, std::pair{9, 3}}) {
        ASSERT_TRUE(c.send(ALBUM_READ, 0, n, 0));
        r = c.wait_for(ALBUM_READ);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->text, album_text(tracks));
    }
    ASSERT_TRUE(c.send(ALBUM_READ, 0, 10, 0));
    r = c.wait_for(ALBUM_READ);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p2, 0xfffd) << "the refresh moved the end of the catalogue to 9";

    // On the Master a change of the drive's album is only echoed.
    ASSERT_TRUE(c.send(ALBUM_CHANGE, 0, 9, 0));
    ASSERT_TRUE(c.wait_for(ALBUM_CHANGE));
    EXPECT_TRUE(c.silent_for(200));
    EXPECT_EQ(server.read_file("Data/cd0009"), album_text(3));
}

// These codes get no echo either. One silent wait after the loop covers all six, since an answer
// to any of them would break it.
TEST(AlbumRequests, UnusedCodesOfTheFamilyAreDropped)
{
    ServerRoot server;
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    for (int code : {25, 27, 31, 32, 40, 47}) ASSERT_TRUE(c.send(code, 0, 1, 1, "x"));
    EXPECT_TRUE(c.silent_for(300));
}

}  // namespace
