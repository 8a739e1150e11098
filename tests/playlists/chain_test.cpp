/*
 * Pins down the text form of a playlist and the code that reads, lists and audits it. The line
 * format is tested on bare strings, written by format_entry_line and read back by
 * parse_entry_line. The PlaylistDir tests put files under PlayLists, call the reading or audit
 * functions directly, then look at the chain at plist_head, the reply to the client or the bytes
 * of the file. That chain is a global, so one call starts from what the last one left.
 */
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "playlist_fixture.h"
#include "playlists/audit.h"
#include "playlists/chain.h"
#include "playlists/playlist_file.h"
#include "server/service.h"

using mevra_test::PlaylistDir;

namespace {

using Tracks = std::vector<std::pair<int, int>>;

TEST(EntryLine, ColumnsAreCutPaddedAndReadBack)
{
    // The artist column is 28 characters wide and the title column 29; longer text is cut and
    // shorter text padded with blanks. The duration stands in its brackets as it is, so an empty
    // one makes the line five bytes shorter.
    static const struct {
        const char* artist;
        const char* title;
        const char* duration;
        const char* expected;
    } cases[] = {
        {"Abba", "SOS", "03:20",
         "6457A1B2 0012/03 Abba                         - SOS                           [03:20]\n"},
        {"An Artist Whose Name Runs Past The Column", "A Title That Is Longer Than Its Column", "12:00",
         "6457A1B2 0012/03 An Artist Whose Name Runs Pa - A Title That Is Longer Than I [12:00]\n"},
        {"", "", "",
         "6457A1B2 0012/03                              -                               []\n"},
    };
    for (const auto& c : cases) {
        AlbumEntry e{};
        strcpy(e.artist, c.artist);
        strcpy(e.title, c.title);
        strcpy(e.duration, c.duration);
        ChainNode n{nullptr, nullptr, &e, 12, 3, 0x6457A1B2};
        char line[300];
        format_entry_line(n, n.stamp, line, sizeof line);
        EXPECT_STREQ(line, c.expected) << c.artist;
        int64_t stamp;
        int a, t;
        ASSERT_TRUE(parse_entry_line(line, stamp, a, t));
        EXPECT_EQ(stamp, 0x6457A1B2);
        EXPECT_EQ(a, 12);
        EXPECT_EQ(t, 3);
    }
}

// The numbers as a scan with "%lx %d/%d " reads them, except that a number
// too large for its type refuses the line instead of wrapping round.
TEST(EntryLine, NumbersAreReadAsTheScanReadsThem)
{
    // Blanks are skipped before a number, also after the slash, but the slash must follow the
    // album at once. The stamp is hexadecimal over the full 64 bits, so sixteen F give -1. Its
    // limit is on the value, not the digits: seventeen digits with leading zeros are read, while a
    // 1 with sixteen zeros is 2^64 and refused. 4294967308 is 2^32 + 12.
    static const struct {
        const char* line;
        bool ok;
        int64_t stamp;
        int album, track;
    } cases[] = {
        {"6457A1B2 0012/03 Abba - SOS [03:20]\n", true, 0x6457A1B2, 12, 3},
        {" 6457A1B2 0012/03 Abba - SOS [03:20]\n", true, 0x6457A1B2, 12, 3},
        {"\t \t6457a1b2\t0012/03\n", true, 0x6457A1B2, 12, 3},
        {"6457A1B2 12/3", true, 0x6457A1B2, 12, 3},
        {"6457A1B2 0012/ 03", true, 0x6457A1B2, 12, 3},
        {"0x1A 0012/03", true, 0x1A, 12, 3},
        {"0x 0012/03", true, 0, 12, 3},
        {"+1A 0012/03", true, 0x1A, 12, 3},
        {"-1 0012/03", true, -1, 12, 3},
        {"FFFFFFFFFFFFFFFF 0012/03", true, -1, 12, 3},
        {"00000000000000001 0012/03", true, 1, 12, 3},
        {"1 -5/+6", true, 1, -5, 6},
        {"10000000000000000 0012/03", false, 0, 0, 0},  // past 64 bits
        {"1 4294967308/03", false, 0, 0, 0},             // past an int: no wrapping to 12
        {"1 0012/2147483648", false, 0, 0, 0},
        {"X 0012/03", false, 0, 0, 0},
        {"1X 0012/03", false, 0, 0, 0},
        {"0xg 0012/03", false, 0, 0, 0},
        {"6457A1B2 0012 /03", false, 0, 0, 0},
        {"6457A1B2 0012", false, 0, 0, 0},
        {"6457A1B2 0012/", false, 0, 0, 0},
        {"0012/03", false, 0, 0, 0},
        {"   \n", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        int64_t stamp = 0;
        int a = 0, t = 0;
        ASSERT_EQ(parse_entry_line(c.line, stamp, a, t), c.ok) << '"' << c.line << '"';
        if (!c.ok) continue;
        EXPECT_EQ(stamp, c.stamp) << c.line;
        EXPECT_EQ(a, c.album) << c.line;
        EXPECT_EQ(t, c.track) << c.line;
    }
}

TEST_F(PlaylistDir, ReadingKeepsGoodLinesInOrderAndSkipsTheRest)
{
    make_album(12, 5);
    // Three of the eight lines survive. -001 is a readable number, so the range check has to drop
    // that line, as it drops album 9021 and track 100; the parser alone would let them through.
    write("PlayLists/mixed.lst",
          "0000000A 0012/03 Whatever - Whatever [01:00]\n"
          "not an entry\n"
          "0000000B 0012/03\n"           // a repeat, and no text columns: both fine
          "0000000C 9021/01 past the table\n"
          "0000000D 0012/100 past the album\n"
          "0000000E -001/01 below the table\n"
          "\n"
          "0000000F 0012/01 last\n");
    read_playlist("mixed.lst");
    EXPECT_EQ(chain_tracks(plist_head), (Tracks{{12, 3}, {12, 3}, {12, 1}}));
    ASSERT_NE(plist_head, nullptr);
    EXPECT_EQ(plist_head->stamp, 0xA);
    // The node points into the album table itself, not at a copy.
    EXPECT_EQ(plist_head->entry, &album[12].entries[3]);
    EXPECT_EQ(plist_head->next->prev, plist_head);

    read_playlist("");  // the queue, missing: created empty
    // A read replaces the chain: the three nodes of mixed.lst are gone although this file brings
    // none.
    EXPECT_EQ(plist_head, nullptr);
    EXPECT_TRUE(exists("PlayLists/current.lst"));
    EXPECT_EQ(read("PlayLists/current.lst"), "");
}

// A playlist listed for a client takes any first word for the stamp.
TEST_F(PlaylistDir, TheOfflineListTakesAnyFirstWordForTheStamp)
{
    write("PlayLists/hand.lst",
          "X 12/3\n"
          "  6457A1B2 0012/04 Abba                         - SOS                           [03:20]\n"
          "1X 12/5 and a note\n"
          "\t- 12/6\n"
          "12/7\n"                 // the numbers are the first word: nothing after it
          "word 9021/01\n"         // outside the table
          "word 12/100\n"
          "justoneword\n"
          "\n"
          "word 12 /8\n");
    static Message m;
    clear_message(m, OFFLINE_PLIST_READ);
    m.origin = clients[0].fd;
    set_text(m, "hand.lst");
    offline_playlist_read(m);
    auto reply = to_sender();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->p2, 0);
    // Four lines qualify. The text is the name of the list, then album and track of each without
    // the stamp. A blank before the slash still spoils an entry.
    EXPECT_EQ(reply->p3, 4);
    EXPECT_EQ(reply->text, "hand.lst\n0012 03\n0012 04\n0012 05\n0012 06\n");
}

TEST_F(PlaylistDir, MastersShortListRebuildsTheQueueUnlessEmpty)
{
    static Message m;
    clear_message(m, PLIST_READ);
    set_text(m, "0012 03\n0450 11\n9999 01\nxxxx yy\n");
    m.length = strlen(m.text);
    EXPECT_EQ(playlist_chain(m), 2);
    EXPECT_EQ(chain_tracks(plist_head), (Tracks{{12, 3}, {450, 11}}));
    // The short form carries no stamps, so the nodes get 0.
    EXPECT_EQ(plist_head->stamp, 0);

    // A message without entries returns 0 and leaves the chain of the first call standing, instead
    // of emptying it.
    clear_message(m, PLIST_READ);
    EXPECT_EQ(playlist_chain(m), 0);
    EXPECT_EQ(chain_tracks(plist_head), (Tracks{{12, 3}, {450, 11}}));
}

TEST_F(PlaylistDir, AuditDropsTheDeletedAlbumAndBlankEntriesAndRefreshesTheRest)
{
    make_album(4, 3);
    make_album(17, 3);
    make_album(5, 1);
    write_list("rock", {{17, 1, 10}, {4, 2, 20}, {17, 2, 30}, {4, 3, 40}, {17, 3, 50}});
    // Album 5 had no catalogue entry when this line was written.
    write("PlayLists/other",
          "00000001 0005/01                              -                               []\n"
          "00000002 0004/01\n"
          "00000003 0004/02 Stale Artist                 - Stale Title                   [09:99]\n");
    // This file and the one with the 100-character name both list the deleted album 17, yet come
    // through untouched: the audit passes over such names.
    write("PlayLists/.hidden", "00000001 0017/01 keep me\n");
    std::string long_name(100, 'x');
    write("PlayLists/" + long_name, "00000001 0017/01 keep me too\n");
    write_list("current.lst", {{17, 1, 0}});
    std::string before_rock = read("PlayLists/rock");

    audit_playlists(17);

    EXPECT_EQ(tracks_of("rock"), (Tracks{{4, 2}, {4, 3}}));
    std::string rock = read("PlayLists/rock");
    // 17 for the numbers with their blanks, 28 for the artist, 3 for the dash, 29 for the title, a
    // blank, 7 for the bracketed duration and the line feed make 86.
    const size_t line = 86;  // every line of this fixture has the full columns
    EXPECT_EQ(rock, before_rock.substr(1 * line, line) + before_rock.substr(3 * line, line))
        << "the kept lines, stamps included, and nothing of the old content";
    // Album 5 is in the catalogue by now and is not the deleted one, but its line has blank
    // columns and goes. 4/1 has no columns at all and stays; it and the stale 4/2 get their text
    // from the catalogue under the old stamps.
    EXPECT_EQ(tracks_of("other"), (Tracks{{4, 1}, {4, 2}}));
    char expected[300];
    ChainNode n1{nullptr, nullptr, &album[4].entries[1], 4, 1, 2};
    ChainNode n2{nullptr, nullptr, &album[4].entries[2], 4, 2, 3};
    std::string want;
    format_entry_line(n1, 2, expected, sizeof expected);
    want += expected;
    format_entry_line(n2, 3, expected, sizeof expected);
    want += expected;
    EXPECT_EQ(read("PlayLists/other"), want);
    EXPECT_EQ(read("PlayLists/current.lst"), "");
    EXPECT_EQ(read("PlayLists/.hidden"), "00000001 0017/01 keep me\n");
    EXPECT_EQ(read("PlayLists/" + long_name), "00000001 0017/01 keep me too\n");
}

// The audit drops entries, never a line that holds none, and reads an entry
// moved right by blanks as any other.
TEST_F(PlaylistDir, AuditKeepsTheLinesThatHoldNoEntryWhereTheyStood)
{
    make_album(4, 3);
    make_album(17, 3);
    make_album(5, 1);
    char line[300];
    auto entry = [&](int a, int t, int64_t stamp) {
        ChainNode n{nullptr, nullptr, &album[a].entries[t], a, t, stamp};
        format_entry_line(n, stamp, line, sizeof line);
        return std::string(line);
    };
    // no_stamp names album 4 but cannot be parsed, and past parses but lies outside the table.
    // Neither counts as an entry, so both are copied through.
    const std::string note = "# kept by hand\n", no_stamp = "X 0004/03 no stamp\n",
                      past = "00000009 9021/01 past the table\n", last = "no line feed";
    // Album 5 had no catalogue entry when its line was written.
    const std::string blank5 = "00000005 0005/01                              -                               []\n";
    // Indented entries are still entries: 17/1 and the blank 5/1 are dropped, and 4/1 loses its
    // tab when it is written again.
    write("PlayLists/hand", note + " " + entry(17, 1, 1) + "\t" + entry(4, 1, 2) + no_stamp +
                                "  " + blank5 + past + entry(4, 2, 3) + last);
    audit_playlists(17);
    EXPECT_EQ(read("PlayLists/hand"), note + entry(4, 1, 2) + no_stamp + past + entry(4, 2, 3) + last + "\n");
}

TEST_F(PlaylistDir, AuditStopsAtAFileItCannotReplace)
{
    make_album(4, 2);
    write_list("only", {{4, 1, 0}, {4, 2, 0}});
    std::string before = read("PlayLists/only");
    // Without write permission on the directory no new file can be made in it. The old file itself
    // stays writable, so the failure logged below shows that a rewrite goes by way of a new file.
    chmod("PlayLists", 0555);
    audit_playlists(4);
    chmod("PlayLists", 0777);
    // Root is not held by the permission bits, so as root the rewrite succeeds and there is no
    // failure to check.
    if (geteuid() != 0) {
        EXPECT_EQ(read("PlayLists/only"), before) << "a failed rewrite keeps the old file";
        EXPECT_NE(log().find("Problem opening playlist file \"only\" for writing"), std::string::npos);
    }
    rename("PlayLists", "Gone");
    audit_playlists(4);
    EXPECT_NE(log().find("Problem opening directory: PlayLists"), std::string::npos);
    rename("Gone", "PlayLists");
}

}  // namespace
