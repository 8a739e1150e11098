/*
 * Calls the playlist code directly, with no server running: entry lines are formatted and parsed,
 * files and a master's short list are read into the chain at plist_head, and audits rewrite the
 * playlist files on disk. The tests that read or audit files fill the album table first, because
 * lines are checked against it and refreshed from it. A successful read replaces the chain, which
 * chain_tracks turns into album and track pairs for comparison. Audits are judged by the bytes
 * left in the files and by the log.
 */
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "playlist_fixture.h"
#include "playlists/audit.h"
#include "playlists/chain.h"

using mevra_test::PlaylistDir;

namespace {

using Tracks = std::vector<std::pair<int, int>>;

TEST(EntryLine, ColumnsAreCutPaddedAndReadBack)
{
    // The artist is cut or padded to 28 characters and the title to 29, so a line with a
    // five-character duration is 86 bytes long, newline included. Empty texts keep their columns,
    // but the brackets close up to [].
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
        // Reading back needs the stamp, in hexadecimal, and the numbers; the row with blank texts
        // parses like the others.
        ASSERT_TRUE(parse_entry_line(line, stamp, a, t));
        EXPECT_EQ(stamp, 0x6457A1B2);
        EXPECT_EQ(a, 12);
        EXPECT_EQ(t, 3);
    }
}

TEST_F(PlaylistDir, ReadingKeepsGoodLinesInOrderAndSkipsTheRest)
{
    // Five tracks make 0012/03 and 0012/01 valid and 0012/100 too high. The lines stamped A, B and
    // F are the ones to survive.
    make_album(12, 5);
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
    // The node points into the album table instead of holding a copy, and entries is indexed by
    // the track number itself.
    EXPECT_EQ(plist_head->entry, &album[12].entries[3]);
    EXPECT_EQ(plist_head->next->prev, plist_head);

    read_playlist("");  // the queue, missing: created empty
    EXPECT_EQ(plist_head, nullptr);
    EXPECT_TRUE(exists("PlayLists/current.lst"));
    EXPECT_EQ(read("PlayLists/current.lst"), "");
}

TEST_F(PlaylistDir, MastersShortListRebuildsTheQueueUnlessEmpty)
{
    static Message m;
    clear_message(m, PLIST_READ);
    // Two lines are taken; 9999 is refused as an album number and the last line has no numbers. No
    // album is made in this test, so 450/11 is accepted without a catalogue entry.
    set_text(m, "0012 03\n0450 11\n9999 01\nxxxx yy\n");
    m.length = strlen(m.text);
    EXPECT_EQ(playlist_chain(m), 2);
    EXPECT_EQ(chain_tracks(plist_head), (Tracks{{12, 3}, {450, 11}}));
    EXPECT_EQ(plist_head->stamp, 0);

    // An empty list returns 0 and leaves the chain as it was, so an empty answer does not wipe the
    // queue.
    clear_message(m, PLIST_READ);
    EXPECT_EQ(playlist_chain(m), 0);
    EXPECT_EQ(chain_tracks(plist_head), (Tracks{{12, 3}, {450, 11}}));
}

TEST_F(PlaylistDir, AuditDropsTheDeletedAlbumAndBlankEntriesAndRefreshesTheRest)
{
    make_album(4, 3);
    make_album(17, 3);
    make_album(5, 1);
    // Album 4 stands second and fourth, so the expected file is made of the old lines at offsets
    // 86 and 258.
    write_list("rock", {{17, 1, 10}, {4, 2, 20}, {17, 2, 30}, {4, 3, 40}, {17, 3, 50}});
    // Album 5 had no catalogue entry when this line was written.
    write("PlayLists/other",
          "00000001 0005/01                              -                               []\n"
          "00000002 0004/01\n"
          "00000003 0004/02 Stale Artist                 - Stale Title                   [09:99]\n");
    write("PlayLists/.hidden", "00000001 0017/01 keep me\n");
    std::string long_name(100, 'x');
    write("PlayLists/" + long_name, "00000001 0017/01 keep me too\n");
    write_list("current.lst", {{17, 1, 0}});
    std::string before_rock = read("PlayLists/rock");

    audit_playlists(17);

    EXPECT_EQ(tracks_of("rock"), (Tracks{{4, 2}, {4, 3}}));
    std::string rock = read("PlayLists/rock");
    const size_t line = 86;  // every line of this fixture has the full columns
    EXPECT_EQ(rock, before_rock.substr(1 * line, line) + before_rock.substr(3 * line, line))
        << "the kept lines, stamps included, and nothing of the old content";
    EXPECT_EQ(tracks_of("other"), (Tracks{{4, 1}, {4, 2}}));
    char expected[300];
    // The expected lines take their text from the album table and their stamps, 2 and 3, from the
    // old file. 4/1, which had no text columns, is filled in, while 5/1 with its blank columns is
    // dropped.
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

TEST_F(PlaylistDir, AuditStopsAtAFileItCannotReplace)
{
    make_album(4, 2);
    // Both entries belong to the album being deleted, so a rewrite that went through would leave
    // the file empty.
    write_list("only", {{4, 1, 0}, {4, 2, 0}});
    std::string before = read("PlayLists/only");
    chmod("PlayLists", 0555);
    audit_playlists(4);
    chmod("PlayLists", 0777);
    // Root is not bound by the directory's permission bits, so the refusal can be checked for
    // other users only.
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
