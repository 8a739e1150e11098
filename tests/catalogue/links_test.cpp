// Track links run in the control process's own handler: chains started,
// appended to, dissolved and listed, and walks over damaged chains.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "catalogue/links.h"
#include "catalogue/status.h"
#include "catalogue_fixture.h"
#include "server/service.h"

using mevra_test::CatalogueDir;
using mevra_test::Reply;

namespace {

// The content of a link file: the chain's head, then the next member, with 0 0 as the next member
// at the end. line(12, 3, 12, 4) gives "0012 03 0012 04".
std::string line(int ha, int ht, int na, int nt)
{
    char s[32];
    snprintf(s, sizeof s, "%04d %02d %04d %02d\n", ha, ht, na, nt);
    return s;
}

// The name of a track's link file, so name(7, 1) is "0007_01".
std::string name(int a, int t)
{
    char s[32];
    snprintf(s, sizeof s, "%04d_%02d", a, t);
    return s;
}

class Links : public CatalogueDir {
protected:
    // Sends a link request and returns its reply.
    Reply request(int code, int64_t p2, int64_t p3, const std::string& text = "")
    {
        // The message is reused between calls, so it is cleared first; otherwise fields of the
        // previous request would remain.
        static Message msg;
        clear_message(msg, code);
        msg.origin = clients[0].fd;
        msg.p2 = p2;
        msg.p3 = p3;
        set_text(msg, text.c_str());
        status_modify(msg);
        auto r = broadcast();
        EXPECT_TRUE(r) << "no reply to " << code;
        EXPECT_FALSE(broadcast(20)) << "nothing follows the reply";
        return r.value_or(Reply{});
    }
    // Links track t of album a to the head named in the text. A track that names itself starts a
    // chain, and "0 0" dissolves one. The reply is the same for a refused request, so a test has
    // to look at the files to learn what happened.
    void link(int64_t a, int64_t t, const std::string& head)
    {
        Reply r = request(LINK_TRACK, a, t, head);
        EXPECT_EQ(r.code, (uint64_t)LINK_TRACK);
        EXPECT_EQ(r.p2, 1);
        EXPECT_EQ(r.p3, 0);
        EXPECT_EQ(r.text, "");
    }
    // LINK_QUERY's p2 and text.
    std::pair<int64_t, std::string> query(int64_t a, int64_t t)
    {
        // The request carries a text of its own to show that the reply replaces it, even when
        // there is nothing to list.
        Reply r = request(LINK_QUERY, a, t, "left over");
        EXPECT_EQ(r.code, (uint64_t)LINK_QUERY);
        EXPECT_EQ(r.p3, 0);
        return {r.p2, r.text};
    }
    // The buffer has LINK_CHAIN_MAX places, so max must not be larger than that.
    std::vector<std::pair<int, int>> members(int a, int t, int max = LINK_CHAIN_MAX)
    {
        TrackRef out[LINK_CHAIN_MAX];
        int n = chain_members(a, t, out, max);
        std::vector<std::pair<int, int>> v;
        for (int i = 0; i < n; ++i) v.emplace_back(out[i].album_no, out[i].track_no);
        return v;
    }
};

using Files = std::vector<std::string>;
using Tracks = std::vector<std::pair<int, int>>;

TEST_F(Links, StartAppendQueryDissolve)
{
    link(12, 3, "12 3");
    EXPECT_EQ(names("Links"), Files{"0012_03"});
    EXPECT_EQ(read("Links/0012_03"), "0012 03 0000 00\n");

    // Appending touches two files: the member that was last gets the new track as its next one,
    // and the new track gets a file with the head and an open end.
    link(12, 4, "12 3");
    EXPECT_EQ(names("Links"), (Files{"0012_03", "0012_04"}));
    EXPECT_EQ(read("Links/0012_03"), "0012 03 0012 04\n");
    EXPECT_EQ(read("Links/0012_04"), "0012 03 0000 00\n");

    link(7, 1, "12 3");  // a chain may run across albums
    EXPECT_EQ(read("Links/0012_04"), "0012 03 0007 01\n");
    EXPECT_EQ(read("Links/0007_01"), "0012 03 0000 00\n");

    // Each file names the head, so asking from any member lists the whole chain from its start.
    for (auto [a, t] : Tracks{{12, 3}, {12, 4}, {7, 1}}) {
        SCOPED_TRACE(name(a, t));
        EXPECT_EQ(query(a, t), (std::pair<int64_t, std::string>{1, "12 3\n12 4\n7 1\n"}));
    }
    EXPECT_EQ(members(7, 1), (Tracks{{12, 3}, {12, 4}, {7, 1}}));
    // A smaller max cuts the list after the first members, although the walk was asked for from
    // the last one.
    EXPECT_EQ(members(7, 1, 2), (Tracks{{12, 3}, {12, 4}}));
    EXPECT_EQ(query(12, 5), (std::pair<int64_t, std::string>{0, ""}));
    EXPECT_EQ(members(12, 5), Tracks{});

    link(12, 3, "0 0");
    EXPECT_EQ(names("Links"), Files{});
    EXPECT_EQ(query(12, 4), (std::pair<int64_t, std::string>{0, ""}));
    EXPECT_EQ(names("Data"), Files{}) << "no album file is written";
}

TEST_F(Links, DissolvingFromAMemberKeepsTheMembersBeforeIt)
{
    link(12, 3, "12 3");
    link(12, 4, "12 3");
    link(12, 5, "12 3");
    // Takes away this member and those after it, here tracks 4 and 5. The head keeps its file and
    // is then listed alone.
    link(12, 4, "0 0");
    EXPECT_EQ(names("Links"), Files{"0012_03"});
    EXPECT_EQ(query(12, 3), (std::pair<int64_t, std::string>{1, "12 3\n"}));
}

TEST_F(Links, AppendingToAHeadWithoutAFileStillLinksTheTrack)
{
    link(12, 4, "12 3");
    EXPECT_NE(log().find("Cannot open Links/0012_03"), std::string::npos);
    EXPECT_EQ(names("Links"), Files{"0012_04"});
    EXPECT_EQ(read("Links/0012_04"), "0012 03 0000 00\n");
    // The track has a file, so p2 is 1, but the listing starts at the head, which has none, and
    // stays empty.
    EXPECT_EQ(query(12, 4), (std::pair<int64_t, std::string>{1, ""}));
}

TEST_F(Links, NumbersNoFileCanBeNamedAfterAreRefused)
{
    link(12, 3, "12 3");
    // The first chain, 12 3, exists throughout and must keep both its single file and its open
    // end. Album 0 cannot be a member because 0 0 stands for the end of a chain.
    static const struct {
        const char* what;
        int64_t album, track;
        std::string text;
    } cases[] = {
        {"album outside the table", 9021, 3, "9021 3"},
        {"no album", 0xfffe, 3, "12 3"},
        {"track above 99", 12, 100, "12 3"},
        {"the largest track number", 12, 0xffff, "12 3"},
        {"the drive's album marks a chain's end", 0, 3, "12 3"},
        {"head outside the table", 12, 5, "9021 3"},
        {"negative head", 12, 5, "-12 3"},
        {"head track above 99", 12, 5, "12 100"},
        {"no head in the text", 12, 5, ""},
        {"half a head", 12, 5, "12"},
        {"dissolving from outside the table", 9021, 3, "0 0"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        link(k.album, k.track, k.text);
        EXPECT_EQ(names("Links"), Files{"0012_03"});
        EXPECT_EQ(read("Links/0012_03"), "0012 03 0000 00\n");
    }
    EXPECT_EQ(query(9021, 3), (std::pair<int64_t, std::string>{0, ""}));
    EXPECT_EQ(query(12, 103), (std::pair<int64_t, std::string>{0, ""}));
    EXPECT_EQ(members(9021, 3), Tracks{});
}

// Chains whose files lead back into themselves (edited by hand, or left by a
// crash) end every walk: listing, the DJ's members, appending, dissolving.
TEST_F(Links, EveryWalkEndsOnADamagedChain)
{
    // Each walk lists a member once and stops when it would meet one again. A member whose line
    // cannot be used is left out, even when only its next track is outside the table, but
    // dissolving still deletes its file. With a damaged 0012_04 the way to 0012_05 is lost, so
    // that file remains.
    static const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        Tracks walked;        // from the head
        Files after_dissolve; // dissolving from the head
    } cases[] = {
        {"a member leads back to the head",
         {{"0012_03", line(12, 3, 12, 4)}, {"0012_04", line(12, 3, 12, 5)},
          {"0012_05", line(12, 3, 12, 3)}},
         {{12, 3}, {12, 4}, {12, 5}}, {}},
        {"a member leads to itself",
         {{"0012_03", line(12, 3, 12, 4)}, {"0012_04", line(12, 3, 12, 4)}},
         {{12, 3}, {12, 4}}, {}},
        {"a member leads back into the middle",
         {{"0012_03", line(12, 3, 12, 4)}, {"0012_04", line(12, 3, 12, 5)},
          {"0012_05", line(12, 3, 12, 4)}},
         {{12, 3}, {12, 4}, {12, 5}}, {}},
        {"a member's line is damaged",
         {{"0012_03", line(12, 3, 12, 4)}, {"0012_04", "12 3 x\n"}, {"0012_05", line(12, 3, 0, 0)}},
         {{12, 3}}, {"0012_05"}},
        {"a member names a track outside the table",
         {{"0012_03", line(12, 3, 12, 4)}, {"0012_04", line(12, 3, 9999, 4)}},
         {{12, 3}}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        for (const auto& [file, text] : k.files) write("Links/" + file, text);
        std::string listing;
        for (auto [a, t] : k.walked) listing += std::to_string(a) + " " + std::to_string(t) + "\n";
        EXPECT_EQ(query(12, 3), (std::pair<int64_t, std::string>{1, listing}));
        EXPECT_EQ(members(12, 3), k.walked);

        link(12, 9, "12 3");  // no end to link from: the track gets its file all the same
        EXPECT_EQ(read("Links/0012_09"), line(12, 3, 0, 0));
        // Removes the track just added, so that the list checked after dissolving holds files of
        // this case only.
        link(12, 9, "0 0");

        link(12, 3, "0 0");
        EXPECT_EQ(names("Links"), k.after_dissolve);
        // Clears what a case leaves behind, such as 0012_05, before the next one writes its own
        // chain.
        for (const auto& f : names("Links")) unlink(("Links/" + f).c_str());
    }
    EXPECT_NE(log().find("Broken link chain at Links/0012_03"), std::string::npos);
}

TEST_F(Links, LongChainsAreWalkedToTheBound)
{
    // 120 members over two albums, linked one after another.
    std::vector<std::pair<int, int>> chain;
    // Numbers run from track 1 to 60 in each album: i = 59 gives 20/60, i = 60 gives 21/1 and i =
    // 119 gives 21/60.
    for (int i = 0; i < 120; ++i) chain.emplace_back(20 + i / 60, i % 60 + 1);
    for (size_t i = 0; i < chain.size(); ++i) {
        auto [a, t] = chain[i];
        // The last member has no successor and gets 0 0, the mark of the end.
        auto [na, nt] = i + 1 < chain.size() ? chain[i + 1] : std::pair<int, int>{0, 0};
        write("Links/" + name(a, t), line(20, 1, na, nt));
    }
    // Needs a chain at least LINK_CHAIN_MAX long, or the range would run past its end.
    Tracks first(chain.begin(), chain.begin() + LINK_CHAIN_MAX);
    // Asked from the last member, the walk still begins at the head, 20/1, and returns no more
    // than the bound.
    EXPECT_EQ(members(21, 60), first);
}

}  // namespace
