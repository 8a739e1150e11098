/*
 * Drives the CDDB client, and the disc identification built on it, against a scripted server on a
 * local port. The tests put the server's answers as files into the fixture's cddb directory, call
 * serve() to start it and configure its port, and then call freedb() directly or go through
 * disc_ready(), identify_cd() and finish_lookup(). They check the result code, the files left as
 * Local/freedbfileN, the log and the messages clients receive. The result is the number of matches
 * or a negative failure code, which a client sees added to 1000.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "catalogue/album.h"
#include "cd/cd_info.h"
#include "cd/freedb.h"
#include "cd/identify.h"
#include "cd_fixture.h"
#include "harness/freedb_server.h"
#include "server/service.h"
#include "server/startup.h"

namespace mevra_test {
namespace {

using Stage = FreedbServer::Stage;

// Tracks of 03:20 and 04:05: LBAs 0, 15000 and 33375, starts 2, 202 and
// 447 s, digit sum 21, length 445 s.
constexpr int64_t disc = 0x1501bd02;

// Uses plain line feeds; the tests compare the stored file with crlf() of this same text, so the
// 210 status line and the closing dot are expected in the file too.
std::string entry(const std::string& category, const std::string& title)
{
    return "210 " + category + " 1501bd02 CD database entry follows (until terminating `.')\n"
           "# xmcd\nDISCID=1501bd02\nDTITLE=" + title + "\nTTITLE0=One\nTTITLE1=Two\n.\n";
}

// The body shared by the 210 and 211 answers, closed by a lone dot. Its order fixes the numbering
// of the stored files: rock is freedbfile1, jazz 2 and blues 3.
const std::string three_matches = "rock 1501bd02 Artist / Rock\njazz 1501bd02 Artist / Jazz\n"
                                  "blues 1501bd02 Artist / Blues\n.\n";

class Freedb : public CdDir {
protected:
    void SetUp() override
    {
        CdDir::SetUp();
        mkdir((dir_ + "/cddb").c_str(), 0777);
        Album& a = album[0];
        a.in_use = 1;
        a.track_count = 2;
        // Entry 0 stands for the whole album and the tracks start at 1: 03:20 and 04:05 are 200 +
        // 245 = 445 s, which is 07:25. The size 6 is five characters and the terminating zero.
        snprintf(a.entries[0].duration, 6, "07:25");
        snprintf(a.entries[1].duration, 6, "03:20");
        snprintf(a.entries[2].duration, 6, "04:05");
        for (int e = 0; e <= 2; ++e) snprintf(a.entries[e].title, 67, "Track %02d", e);
        cd_info.disc_id = disc;
        cd_info.track_count = 2;
        cd_info.album_no = 0;
    }
    void serve(FreedbServer::Behaviour b = {})
    {
        server_ = std::make_unique<FreedbServer>(dir_ + "/cddb", b);
        write_config("FREEDB_PORT = " + std::to_string(server_->port()) + "\n");
    }
    void serve_file(const std::string& name, const std::string& text) const
    {
        write("cddb/" + name, text);
    }
    std::unique_ptr<FreedbServer> server_;
};

TEST_F(Freedb, TheConversationOfAnExactMatch)
{
    serve_file("query", "200 rock 1501bd02 Artist / Rock\n");
    serve_file("rock-1501bd02", entry("rock", "Artist / Rock"));
    serve();
    EXPECT_EQ(freedb(cd_info), 1);
    EXPECT_EQ(read("Local/freedbfile1"), crlf(entry("rock", "Artist / Rock")));
    // This server offers no level above 5: the client falls back to 4.
    std::vector<std::string> expected = {"cddb hello mevra test.host mevra-test 1.0", "proto 6", "proto 4",
                                         "cddb query 1501bd02 2 0 15000 445",
                                         "cddb read rock 1501bd02", "quit"};
    EXPECT_EQ(server_->lines(), expected);
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/Local/freedbfile1").c_str(), &st), 0);
    // The mask can only be read by setting it, so it is cleared and put back at once. With a mask
    // of 022 the file is expected to have mode 0777 & ~022 = 0755.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask) << "as the clients have always found them";
}

// Entries are stored in UTF-8 whatever level the server speaks: level 6
// where it offers it, else an ISO-8859-1 entry converted.
TEST_F(Freedb, EntriesAreStoredInUtf8)
{
    static const struct {
        const char* name;
        int level;
        const char* sent;    // the title as the server sends it
        const char* stored;  // and as it is stored
    } cases[] = {
        {"level 6 offered", 6, "Artist / Caf\xc3\xa9 \xc3\x98resund", "Artist / Caf\xc3\xa9 \xc3\x98resund"},
        {"an older server's ISO-8859-1", 5, "Artist / Caf\xe9 \xd8resund", "Artist / Caf\xc3\xa9 \xc3\x98resund"},
        {"an older server's plain ASCII", 5, "Artist / Cafe Oresund", "Artist / Cafe Oresund"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve_file("query", "200 rock 1501bd02 x\n");
        serve_file("rock-1501bd02", entry("rock", c.sent));
        FreedbServer::Behaviour b;
        b.level = c.level;
        serve(b);
        EXPECT_EQ(freedb(cd_info), 1);
        EXPECT_EQ(server_->level(), c.level == 6 ? 6 : 4);
        auto lines = server_->lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[1], "proto 6");
        EXPECT_EQ(lines[c.level == 6 ? 2 : 3].rfind("cddb query", 0), 0u) << (c.level == 6 ? "no fall back" : "");
        EXPECT_EQ(read("Local/freedbfile1"), crlf(entry("rock", c.stored)));
        // Ends this server before the next is built; serve() alone would construct the new one
        // while the old still existed.
        server_.reset();
    }
}

TEST_F(Freedb, AnswersAndFailuresOfTheServer)
{
    static const struct {
        const char* name;
        const char* query;  // nullptr: no query file, the server has no match
        bool entries;       // the three entries can be read
        // Positional values: how often the server is busy before it greets, the stage at which it
        // falls silent, the stage at which it closes the connection, and whether it never accepts
        // at all.
        FreedbServer::Behaviour behaviour;
        const char* hello;
        int result;
        // Files can outnumber good entries, as a failed read still leaves its file: -14 goes with
        // one file when the connection closes before the entry, and -15 with three when the last
        // entry is missing.
        int files;
        const char* logged;
    } cases[] = {
        {"no match", nullptr, true, {}, nullptr, 0, 0, nullptr},
        {"three inexact matches", "211 Found inexact matches, list follows\n", true, {}, nullptr, 3, 3, nullptr},
        {"three exact matches", "210 Found exact matches, list follows\n", true, {}, nullptr, 3, 3, nullptr},
        {"busy twice, then greeting", "200 rock 1501bd02 Artist / Rock\n", true, {2}, nullptr, 1, 1, nullptr},
        {"hello refused", "200 rock 1501bd02 Artist / Rock\n", true, {}, "hello mevra", -13, 0,
         "500 Unrecognized command."},
        {"closed before greeting", nullptr, true, {0, Stage::none, Stage::greeting}, nullptr, -12, 0, nullptr},
        {"closed before the query's answer", nullptr, true, {0, Stage::none, Stage::query}, nullptr, -16, 0,
         nullptr},
        {"closed before the entry", "200 rock 1501bd02 Artist / Rock\n", true,
         {0, Stage::none, Stage::read}, nullptr, -14, 1, nullptr},
        {"one of three entries missing", "211 Found inexact matches, list follows\n", false, {}, nullptr, -15,
         3, nullptr},
        {"a match line without its words", "200 \n", true, {}, nullptr, -14, 0,
         "freedb match not understood"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the answers and results of the previous case; a leftover query file would turn a
        // case without one into a match, and leftover freedbfiles would upset the count.
        system(("rm -f " + dir_ + "/cddb/* " + dir_ + "/Local/freedbfile*").c_str());
        if (c.query) {
            std::string q = c.query;
            // The second digit tells the forms apart: 210 and 211 announce a list and need the
            // lines appended, while 200 carries its one match on the status line itself.
            if (q[1] == '1') q += three_matches;
            serve_file("query", q);
        }
        serve_file("rock-1501bd02", entry("rock", "Artist / Rock"));
        serve_file("jazz-1501bd02", entry("jazz", "Artist / Jazz"));
        if (c.entries) serve_file("blues-1501bd02", entry("blues", "Artist / Blues"));
        serve(c.behaviour);
        snprintf(freedb_hello, sizeof freedb_hello, "%s",
                 c.hello ? c.hello : "cddb hello mevra test.host mevra-test 1.0");
        EXPECT_EQ(freedb(cd_info), c.result);
        std::vector<std::string> files;
        for (const std::string& n : names("Local"))
            if (n.rfind("freedbfile", 0) == 0) files.push_back(n);
        EXPECT_EQ(static_cast<int>(files.size()), c.files);
        if (c.files == 3 && c.entries) {
            EXPECT_EQ(read("Local/freedbfile2"), crlf(entry("jazz", "Artist / Jazz")));
            EXPECT_EQ(read("Local/freedbfile3"), crlf(entry("blues", "Artist / Blues")));
        }
        if (!c.entries) {
            EXPECT_EQ(read("Local/freedbfile3"), "401 blues 1501bd02 No such CD entry in database.\r\n");
        } else if (c.logged) {
            EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        }
        server_.reset();
    }
}

TEST_F(Freedb, AnswersThatCannotBeReachedOrNeverEnd)
{
    {
        PortLease nobody;  // nothing listens there
        write_config("FREEDB_PORT = " + std::to_string(nobody.port()) + "\n");
        // Refused at once or after the connection was under way, as the
        // kernel has it.
        int r = freedb(cd_info);
        EXPECT_TRUE(r == -9 || r == -7) << r;
        EXPECT_NE(log().find(" - Connection refused"), std::string::npos);
    }
    // An empty host name fails in name resolution, before any connection, and gives -1. The
    // address is put back below because the last part needs the local server again.
    freedb_host[0] = '\0';
    EXPECT_EQ(freedb(cd_info), -1);
    EXPECT_NE(log().find("gethostbyname failed on "), std::string::npos);
    snprintf(freedb_host, sizeof freedb_host, "127.0.0.1");

    // A list that never ends fills its buffer and ends the lookup at once.
    std::string endless = "211 Found inexact matches, list follows\n";
    while (endless.size() < 40000) endless += "rock 1501bd02 Artist / Rock\n";
    // The list is at least 40000 bytes long and has no closing dot, so it is the client's own
    // limit that ends the lookup. The result -16 is also that of a connection closed before the
    // query's answer.
    serve_file("query", endless);
    serve();
    EXPECT_EQ(freedb(cd_info), -16);
    EXPECT_NE(log().find("freedb answer too long"), std::string::npos);
}

TEST_F(Freedb, ADiscOfTheCatalogueIsKnownWithoutAsking)
{
    serve();
    make_album(3, {"01:00"}, 0x12345678);
    make_album(17, {"03:20", "04:05"}, disc);
    // Albums 17 and 20 carry the same disc id; the lower number is the one reported.
    make_album(20, {"03:20", "04:05"}, disc);
    disc_ready(disc, 2);
    identify_cd();
    auto report = wait_client(CD_WAITING);
    ASSERT_TRUE(report) << "no console: every client is asked";
    EXPECT_EQ(report->p2, 17);
    // 0 for a disc found in the catalogue, where a lookup would give 1000 plus its result.
    EXPECT_EQ(report->p3, 0);
    EXPECT_EQ(report->text, "1501BD02");
    EXPECT_EQ(cd_info.ident_code, KNOWN_CD);
    EXPECT_EQ(server_->connections(), 0);

    // The client's answer names another album.
    cd_waiting_answer(from_client(CD_WAITING, 42, 0));
    // The order is part of the check: the answer is first echoed as CD_WAITING, then KNOWN_CD
    // follows with the album the client named, 42 instead of 17.
    auto echo = next_message(client_);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->code, static_cast<uint64_t>(CD_WAITING));
    EXPECT_EQ(echo->p2, 42);
    auto known = next_message(client_);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->code, static_cast<uint64_t>(KNOWN_CD));
    EXPECT_EQ(known->p2, 42);
    EXPECT_EQ(known->p3, 0);
    EXPECT_EQ(known->text, "1501BD02");
    EXPECT_EQ(known_cd, 1);
}

TEST_F(Freedb, ADiscNotInTheCatalogueIsLookedUpForTheConsole)
{
    serve_file("query", "211 Found inexact matches, list follows\n" + three_matches);
    serve_file("rock-1501bd02", entry("rock", "Artist / Rock"));
    serve_file("jazz-1501bd02", entry("jazz", "Artist / Jazz"));
    serve_file("blues-1501bd02", entry("blues", "Artist / Blues"));
    serve();
    int other = add_client();
    console_fd = client_fd_;
    disc_ready(disc, 2);
    identify_cd();
    finish_lookup();
    auto report = wait_client(EXOCD);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->p2, 0);
    EXPECT_EQ(report->p3, 1003);
    EXPECT_EQ(exo_cd, 1);
    EXPECT_FALSE(next_message(other)) << "the console alone hears of it";
}

// The two limits of the lookup, waited out once each.
TEST_F(Freedb, AServerThatNeverAcceptsIsGivenUpAfterFifteenSeconds)
{
    serve({0, Stage::none, Stage::none, true});
    disc_ready(disc, 2);
    identify_cd();
    finish_lookup();
    auto report = wait_client(CD_WAITING);
    ASSERT_TRUE(report);
    // 1000 - 8: the connection attempt timed out with result -8.
    EXPECT_EQ(report->p3, 992);
    EXPECT_NE(log().find("Select timeout"), std::string::npos);
}

TEST_F(Freedb, AServerSilentAfterTheQueryIsGivenUpAfterThirtySeconds)
{
    serve({0, Stage::query});
    console_fd = client_fd_;
    disc_ready(disc, 2);
    identify_cd();
    finish_lookup();
    auto report = wait_client(EXOCD);
    ASSERT_TRUE(report);
    // 1000 - 16, the same result as for a connection closed before the query's answer.
    EXPECT_EQ(report->p3, 984);
    EXPECT_NE(log().find("freedb timeout"), std::string::npos);
}

}  // namespace
}  // namespace mevra_test
