// The file requests over the wire, against the real server.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <unistd.h>

#include "catalogue_fixture.h"
#include "harness/server_root.h"
#include "server/message.h"

using mevra_test::album_text;
using mevra_test::Client;
using mevra_test::entry_lines;
using mevra_test::Reply;
using mevra_test::ServerRoot;

namespace {

// Sends a request with p1 0 and waits for the answer with the same code. If none comes, the
// failure is recorded and an empty Reply returned, so that callers can go on comparing fields
// without testing for a missing answer.
Reply ask(Client& c, uint64_t code, int64_t p2, int64_t p3, const std::string& text)
{
    EXPECT_TRUE(c.send(code, 0, p2, p3, text));
    auto r = c.wait_for(code);
    EXPECT_TRUE(r) << "no answer to " << code;
    return r.value_or(Reply{});
}

// An album file with a header and a single track. The header has its own artist and title, so a
// test can tell which of the two entries an edit changed.
std::string one_track(const std::string& artist, const std::string& title)
{
    return entry_lines("Album Artist", "Album", "10:00 - 00000000 0 00000000 0") +
           entry_lines(artist, title, "03:00 - 00000000 1 00000000 0");
}

TEST(EditEntry, ReplacesEveryOccurrenceOnceAndRewritesTheAlbum)
{
    // The request's text is the old piece, a tilde and the new piece. With "Live~Live Version"
    // both occurrences of "Live" are replaced once; a search that resumed inside the inserted text
    // would find "Live" there again. In the second case 80 characters replace "Artist" and 66 of
    // them remain.
    static const struct {
        const char* what;
        int code;
        int64_t track;
        std::string title, text, expected_artist, expected_title;
    } cases[] = {
        {"inserted text is not scanned again", EDIT_TITLE, 1, "Live at Home (Live)",
         "Live~Live Version", "Artist", "Live Version at Home (Live Version)"},
        {"the result is cut to 66", EDIT_ARTIST, 1, "T", "Artist~" + std::string(80, 'x'),
         std::string(66, 'x'), "T"},
        {"an empty old piece matches nothing", EDIT_TITLE, 1, "Song", "~X", "Artist", "Song"},
        {"the header is entry 0", EDIT_TITLE, 0, "Song", "Album~Record", "Artist", "Song"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case gets its own server and root, because an edit rewrites the album file that the
        // next case starts from.
        ServerRoot server;
        server.write_file("Data/cd0012", one_track("Artist", k.title));
        ASSERT_TRUE(server.start()) << server.failure();
        Client c = server.client();
        Client other = server.client();
        ASSERT_TRUE(c.send(k.code, 0, 12, k.track, k.text));
        // This client did not ask for the edit, so receiving the message shows that it goes out to
        // others as well. Its text is the complete new album file.
        auto w = other.wait_for(ALBUM_WRITTEN);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->text, server.read_file("Data/cd0012"));
        auto echo = c.wait_for(k.code);
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->text, k.text);
        std::string expected = one_track(k.expected_artist, k.expected_title);
        // The newlines in the search text, seven characters in all, make it match the title line
        // and not the start of "Album Artist".
        if (k.track == 0) expected.replace(expected.find("\nAlbum\n"), 7, "\nRecord\n");
        EXPECT_EQ(server.read_file("Data/cd0012"), expected);
    }
}

TEST(EditEntry, RequestsThatCannotApplyChangeNothing)
{
    ServerRoot server;
    server.write_file("Data/cd0012", one_track("Artist", "Song"));
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    // In turn: a text without a tilde, a track the album does not have, the largest track number,
    // and an album number outside the table. Each request still comes back with its own text and
    // numbers, so the echo alone does not tell a client that an edit was made.
    static const struct {
        int64_t album, track;
        const char* text;
    } cases[] = {{12, 1, "Song Other"}, {12, 100, "Song~X"}, {12, 0xffff, "Song~X"},
                 {9021, 1, "Song~X"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        Reply r = ask(c, EDIT_TITLE, k.album, k.track, k.text);
        EXPECT_EQ(r.text, k.text);
        EXPECT_EQ(r.p2, k.album);
        EXPECT_EQ(r.p3, k.track);
    }
    // A rewritten album would be announced to this client too, so silence covers the write as well
    // as the message.
    EXPECT_TRUE(c.silent_for(200)) << "nothing was written";
    EXPECT_EQ(server.read_file("Data/cd0012"), one_track("Artist", "Song"));
}

TEST(History, HandsOutAFileLineByLineUntilAnEmptyLine)
{
    ServerRoot server;
    // The first line loses its carriage return as well as its newline. The empty second line ends
    // the reading, so "b" is not handed out.
    server.write_file("History/old.hst", "a\r\n\nb\n");
    server.write_file("Logs/x.log", "only\n");
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    Reply r = ask(c, HISTORY, 5, 9, "History/old.hst");
    // In the answer p2 is 1 when a line was read and 0 at the end, whatever the request carried;
    // p3 comes back as sent.
    EXPECT_EQ(r.p2, 1);
    EXPECT_EQ(r.p3, 9);
    EXPECT_EQ(r.text, "a");
    // While the file is open the request's text does not matter.
    r = ask(c, HISTORY, 0, 0, "Logs/x.log");
    EXPECT_EQ(r.p2, 0);
    EXPECT_EQ(r.text, "");
    // Closed: the next request opens its own file; an absolute path inside
    // the root is as good as a relative one.
    r = ask(c, HISTORY, 0, 0, server.path("Logs/x.log"));
    EXPECT_EQ(r.p2, 1);
    EXPECT_EQ(r.text, "only");
    // The file's single line has been read, so this request meets its end and the answer is p2 0
    // with no line.
    r = ask(c, HISTORY, 0, 0, "");
    EXPECT_EQ(r.p2, 0);
}

// Each connection reads its own file: reads at the same time do not mix,
// and a reader that goes away in the middle leaves nothing to the next.
TEST(History, EachClientReadsItsOwnFile)
{
    ServerRoot server;
    server.write_file("History/a.hst", "a1\na2\na3\n");
    server.write_file("History/b.hst", "b1\nb2\n");
    ASSERT_TRUE(server.start()) << server.failure();
    Client one = server.client(), two = server.client();
    // The requests of the two clients alternate on purpose: a read position shared between them
    // would hand a line of one file to the reader of the other.
    EXPECT_EQ(ask(one, HISTORY, 0, 0, "History/a.hst").text, "a1");
    EXPECT_EQ(ask(two, HISTORY, 0, 0, "History/b.hst").text, "b1");
    EXPECT_EQ(ask(one, HISTORY, 0, 0, "").text, "a2");
    EXPECT_EQ(ask(two, HISTORY, 0, 0, "").text, "b2");
    EXPECT_EQ(ask(two, HISTORY, 0, 0, "").p2, 0) << "b ends for its reader";
    // This reader leaves with "a3" unread, so its file was not closed by reaching the end. The
    // next client must still start at the first line of the file it names.
    one.close();
    Client three = server.client();
    Reply r = ask(three, HISTORY, 0, 0, "History/b.hst");
    EXPECT_EQ(r.p2, 1);
    EXPECT_EQ(r.text, "b1") << "not the rest of the file whose reader left";
}

TEST(History, PathsOutsideTheRootAreLikeMissingFiles)
{
    ServerRoot server;
    ASSERT_TRUE(server.start()) << server.failure();
    // Both links have names inside the root but lead out of it, one as a directory on the way and
    // one as the file itself. Comparing the text of the path alone would let them through; the
    // links have to be resolved first.
    ASSERT_EQ(symlink("/etc", server.path("History/out").c_str()), 0);
    ASSERT_EQ(symlink("/etc/hostname", server.path("History/host").c_str()), 0);
    Client c = server.client();
    static const struct {
        std::string path, error;
    } cases[] = {
        {"/etc/hostname", "Permission denied"},
        {"../../etc/hostname", "Permission denied"},
        {"History/../../../etc/hostname", "Permission denied"},
        {"History/out/hostname", "Permission denied"},
        {"History/host", "Permission denied"},
        {"History/none.hst", "No such file or directory"},
        {"History/" + std::string(90, 'x'), "File name too long"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        // Every case gives the client the same answer, an end without a line; the reason for a
        // refusal is told in the log.
        Reply r = ask(c, HISTORY, 0, 0, k.path);
        EXPECT_EQ(r.p2, 0);
        EXPECT_EQ(r.text, "");
    }
    std::string log = server.log();
    EXPECT_NE(log.find("Problem opening history folder - Permission denied"), std::string::npos);
    EXPECT_NE(log.find("Problem opening history folder - No such file or directory"),
              std::string::npos);
}

TEST(DirList, SortsFiltersAndLimits)
{
    ServerRoot server;
    // The names are created out of order, so a sorted answer cannot come from the order of
    // creation. Only g.lst is empty.
    const char* files[] = {"b.lst", "a.lst", "h.lst", "c.lst", "g.lst", "e.lst", "d.lst", "f.lst"};
    for (const char* f : files)
        server.write_file(std::string("Links/") + f, f[0] == 'g' ? "" : "x\n");
    server.write_file("Links/.hidden", "x\n");
    server.write_file("Links/\xc3\xa9t\xc3\xa9.lst", "x\n");  // bytes above 0x7f sort last
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();

    // The request carries the limit in p2 and the order in p3. Limit 0 lists everything, here nine
    // names since .hidden is left out. Order 1 sorts downwards, and with limit 5 the empty g.lst
    // is passed over without using up a place, so d.lst still makes the fifth.
    static const struct {
        int64_t limit, order;
        std::string text;
        int64_t count;
    } cases[] = {
        {5, 0, "a.lst\nb.lst\nc.lst\nd.lst\ne.lst\n", 5},
        {5, 1, "\xc3\xa9t\xc3\xa9.lst\nh.lst\nf.lst\ne.lst\nd.lst\n", 5},  // g.lst is empty
        {0, 0, "a.lst\nb.lst\nc.lst\nd.lst\ne.lst\nf.lst\ng.lst\nh.lst\n\xc3\xa9t\xc3\xa9.lst\n", 9},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        Reply r = ask(c, DIRLIST, k.limit, k.order, "Links");
        EXPECT_EQ(r.text, k.text);
        // p2 0 marks a complete listing, and p3 carries the number of names in it.
        EXPECT_EQ(r.p2, 0);
        EXPECT_EQ(r.p3, k.count);
    }
    Reply r = ask(c, DIRLIST, 0, 0, server.path("Links/"));
    EXPECT_EQ(r.p3, 9) << "an absolute path inside the root";
}

TEST(DirList, LongListingIsCutAndMarked)
{
    ServerRoot server;
    // 200 names of 200 characters need 40200 characters.
    for (int i = 0; i < 200; ++i) {
        char prefix[8];
        // Three digits keep the names apart and, with the 197 letters, make 200 characters; the
        // newline after each name in the listing makes 201.
        snprintf(prefix, sizeof prefix, "%03d", i);
        server.write_file("Media/" + std::string(prefix) + std::string(197, 'n'), "x");
    }
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    Reply r = ask(c, DIRLIST, 0, 0, "Media");
    EXPECT_EQ(r.p2, 1);
    // After 162 names the text has 32562 characters, still within 32736, so one more whole name is
    // added. With 163 names it has passed that mark and the listing stops, without cutting a name
    // in two.
    EXPECT_EQ(r.p3, 163) << "163 names hold 32763 characters, the first past 32736";
    EXPECT_EQ(r.text.size(), 163u * 201u);
}

TEST(DirList, DirectoriesOutsideTheRootAreLikeMissingOnes)
{
    ServerRoot server;
    ASSERT_TRUE(server.start()) << server.failure();
    ASSERT_EQ(symlink("/etc", server.path("Logs/out").c_str()), 0);
    Client c = server.client();
    // An absolute path, two ways of climbing out with "..", a link that leads out, and a directory
    // that does not exist all take the same course.
    for (const char* path : {"/etc", "..", "PlayLists/../..", "Logs/out", "Missing"}) {
        SCOPED_TRACE(path);
        Reply r = ask(c, DIRLIST, 3, 4, path);
        EXPECT_EQ(r.text, "");
        // A directory that cannot be opened leaves p2 and p3 as they were sent, so here they are
        // not a cut mark and a count.
        EXPECT_EQ(r.p2, 3);
        EXPECT_EQ(r.p3, 4);
        EXPECT_TRUE(server.wait_for_log(std::string("Problem opening directory: ") + path));
    }
    Reply r = ask(c, DIRLIST, 0, 0, ".");
    EXPECT_NE(r.text.find("mevra.cfg\n"), std::string::npos) << "the root itself is listed";
}

TEST(ServerClock, AnswersTheTimeInHexadecimal)
{
    ServerRoot server;
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    Reply r = ask(c, GETTIME, 4, 5, "x");
    // The whole text must match: eight digits with capital letters, then a newline. The numbers
    // and the text of the request have no influence on the answer.
    EXPECT_TRUE(std::regex_match(r.text, std::regex("[0-9A-F]{8}\n"))) << r.text;
    EXPECT_EQ(r.p2, 0);
    EXPECT_EQ(r.p3, 0);
}

TEST(ResetStatistics, ClearsEveryPlayedTrackOfTheCatalogue)
{
    ServerRoot server;
    // In a track entry the third, fifth and last fields are cleared by a reset, while the S mark
    // and the fourth field stay. The header's fifth field is the disc's identifier and must
    // survive, which is why 0000ABCD is the same before and after.
    std::string played = entry_lines("A", "Album", "10:00 - 00000000 0 0000ABCD 0") +
                         entry_lines("A", "One", "03:00 S 65A1B2C3 1 65A1B2C3 4") +
                         entry_lines("A", "Two", "03:00 - 65A1B2C4 1 65A1B2C4 9");
    server.write_file("Data/cd0001", played);
    server.write_file("Data/cd0003", played);
    server.write_file("Data/cd9000", played);
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    ASSERT_TRUE(c.send(RESET, 0, 0, 0));
    ASSERT_TRUE(c.wait_for(RESET));
    std::string reset = entry_lines("A", "Album", "10:00 - 00000000 0 0000ABCD 0") +
                        entry_lines("A", "One", "03:00 S 00000000 1 00000000 0") +
                        entry_lines("A", "Two", "03:00 - 00000000 1 00000000 0");
    // Albums 1 and 3 are each announced once written. Waiting for both messages also makes sure
    // that the files are finished before they are read below.
    for (int i = 0; i < 2; ++i) {
        auto w = c.wait_for(ALBUM_WRITTEN);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->text, reset);
    }
    EXPECT_EQ(server.read_file("Data/cd0001"), reset);
    EXPECT_EQ(server.read_file("Data/cd0003"), reset);
    EXPECT_FALSE(server.exists("Data/cd0002")) << "free slots are skipped";
    EXPECT_EQ(server.read_file("Data/cd9000"), played) << "temporary albums keep theirs";
}

TEST(DeletePlaylist, DeletesPlainNamesAndTellsEveryClient)
{
    ServerRoot server;
    server.write_file("PlayLists/old.lst", "x\n");
    // Gives the name "../Data/cd0001" below a real file to hit, so that its survival means
    // something.
    server.write_file("Data/cd0001", album_text(1));
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    Client other = server.client();
    Reply r = ask(c, DELETE, 2, 3, "old.lst");
    EXPECT_EQ(r.text, "old.lst");
    EXPECT_EQ(r.p2, 2);
    EXPECT_FALSE(server.exists("PlayLists/old.lst"));
    // The client that did not ask learns of the deletion; here the name is followed by a newline,
    // unlike in the echo.
    auto update = other.wait_for(OFFLINE_PLIST_UPDATE);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->p1, 0);
    EXPECT_EQ(update->p2, 0);
    EXPECT_EQ(update->p3, 0xffff);
    EXPECT_EQ(update->text, "old.lst\n");

    // A name with a directory in it, the two dot names and an empty name are echoed like any
    // other, but nothing is deleted and no update goes out.
    for (const char* name : {"../Data/cd0001", "..", ".", ""}) {
        SCOPED_TRACE(name);
        r = ask(c, DELETE, 0, 0, name);
        EXPECT_EQ(r.text, name);
    }
    EXPECT_TRUE(other.silent_for(200));
    EXPECT_TRUE(server.exists("Data/cd0001"));
}

}  // namespace
