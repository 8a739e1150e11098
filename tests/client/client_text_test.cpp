// The texts a client reads from the server: broadcasts told as one line,
// the entry lines of the history and playlists, short and offline lists.
#include <gtest/gtest.h>

#include <cstring>

#include "client/events.h"
#include "client/playlists.h"
#include "client/text_files.h"

namespace {

// The text goes in after clear_message, which would wipe it, and length is counted from m.text, so
// it matches what set_text stored. p1 is left as cleared; the last broadcast case shows it as 0.
Message message(int code, int64_t p2, int64_t p3, const char* text)
{
    Message m;
    clear_message(m, code);
    m.p2 = p2;
    m.p3 = p3;
    set_text(m, text);
    m.length = static_cast<uint32_t>(strlen(m.text));
    return m;
}

TEST(ClientText, BroadcastsAreToldAsOneLine)
{
    // Each row is one broadcast and the line told for it. Numbers are coded in p2, p3 and the
    // text: 95 seconds become 1:35, a p3 of 0xffff marks a playlist as deleted, and for an unknown
    // disc p3 less 1000 is the match count, so 1003 means 3 matches, 1000 none and 992 an error of
    // -8.
    static const struct {
        int code;
        int64_t p2, p3;
        // An album's text has three lines a record, the album itself first. Only the track records
        // are counted, and one of the two has its online figure at 1, hence 1/2.
        const char* text;
        const char* kind;
        const char* description;
    } cases[] = {
        {PLIST_NOW, 12, 3, "95 0 1\n", "playing", "playing 0012/03 (1:35 left)"},
        {PLIST_NOW, 12, 3, "40 1 0\n", "playing", "paused 0012/03 (0:40 left)"},
        {PLIST_NOW, 1, 0, "8 0 0\n", "skipped", "the playing track is skipped"},
        {PLIST_UPDATE, 12, 3, "0012 03\n0450 11\n", "queue", "queue: 2 tracks, first 0012/03"},
        {PLIST_UPDATE, 0xfffe, 0, "", "queue", "queue: 0 tracks"},
        {OFFLINE_PLIST_UPDATE, 0, 1, "rock\n0001 02\n", "playlist", "playlist rock: 1 track"},
        {OFFLINE_PLIST_UPDATE, 0, 0xffff, "rock\n", "playlist", "playlist rock deleted"},
        {ALBUM_WRITTEN, 7, 0,
         "Band\nRecord\n07:00 - 00000000 0 00000000 0\nBand\nOne\n03:30 - 00000000 1 00000000 0\n"
         "Band\nTwo\n03:30 - 00000000 0 00000000 0\n",
         "album", "album 0007 written: Band - Record, 1/2 tracks online"},
        {ALBUM_DELETED, 7, 0, "", "album-deleted", "album 0007 deleted"},
        {CHANGE_MODE, 5, 1, "rock", "mode", "mode Playlist, selection rock"},
        {CHANGE_MODE, 12, 0, "", "mode", "mode mode 12"},
        {KNOWN_CD, 17, 0, "06019002", "cd", "disc 06019002 is album 0017"},
        {EXOCD, 0, 1003, "06019002", "cd", "disc 06019002 is not in the catalogue, 3 freedb matches"},
        {CD_WAITING, 0, 1000, "06019002", "cd",
         "disc 06019002 is not in the catalogue, no freedb match (waiting to be named)"},
        {EXOCD, 0, 992, "06019002", "cd", "disc 06019002 is not in the catalogue, freedb lookup failed (-8)"},
        {CD_EMPTY, 0, 0, "FFFFFFFF\n", "cd", "the CD drive is empty"},
        {RET_REQ, 12, 3, "", "rip", "insert the disc to rip 0012/03"},
        {RET_DONE, 12, 3, "", "rip", "ripped 0012/03"},
        {RET_FINAL, 12, 3, "", "rip", "nothing more to rip"},
        {ALERT, 1, 0, "Cannot rip tracks: no CD drive present", "alert",
         "alert: Cannot rip tracks: no CD drive present"},
        {SERVICE_STOPPED, 1, 0, "", "stopped", "the server is stopping"},
        {0x99, 1, 2, "xy", "other", "153 p1 0 p2 1 p3 2, 2 characters"},
    };
    for (const auto& c : cases) {
        Event ev = describe_broadcast(message(c.code, c.p2, c.p3, c.text));
        EXPECT_EQ(ev.kind, c.kind) << c.description;
        EXPECT_EQ(ev.description, c.description);
    }
}

TEST(ClientText, EntryLinesGiveStampTrackAndTexts)
{
    // Padding blanks are not part of the texts, and empty columns give empty strings rather than a
    // refusal.
    static const struct {
        const char* line;
        bool ok;
        // Wider than 32 bits: 0x165A1B2C3 would lose its leading 1 in an int.
        long long stamp;
        int album, track;
        const char* artist;
        const char* title;
        const char* duration;
    } cases[] = {
        {"65A1B2C3 0012/03 Some Artist                  - First Song                    [03:58]", true,
         0x65A1B2C3, 12, 3, "Some Artist", "First Song", "03:58"},
        // Texts cut to their columns, and a stamp longer than 8 digits.
        {"165A1B2C3 0450/11 An Artist Whose Name Is Long - A Title That Runs On And On   [12:00]", true,
         0x165A1B2C3, 450, 11, "An Artist Whose Name Is Long", "A Title That Runs On And On", "12:00"},
        {"00000000 0001/01                              -                               []", true, 0, 1, 1,
         "", "", ""},
        {"not an entry", false, 0, 0, 0, "", "", ""},
    };
    for (const auto& c : cases) {
        EntryLine e;
        ASSERT_EQ(parse_entry_line(c.line, e), c.ok) << c.line;
        // After a refusal the entry's fields are not compared; only the result counts.
        if (!c.ok) continue;
        EXPECT_EQ(e.stamp, c.stamp);
        EXPECT_EQ(e.album, c.album);
        EXPECT_EQ(e.track, c.track);
        EXPECT_EQ(e.artist, c.artist) << c.line;
        EXPECT_EQ(e.title, c.title) << c.line;
        EXPECT_EQ(e.duration, c.duration) << c.line;
    }
}

TEST(ClientText, ShortAndOfflineLists)
{
    // Four records of eight bytes, newline included; the third has the right width but no numbers.
    // sizeof less 1 leaves out the closing zero byte.
    const char text[] = "0012 03\n0450 11\nbroken!\n0001 01\n";
    auto entries = parse_short_list(text, sizeof text - 1);
    ASSERT_EQ(entries.size(), 3u) << "a record that is not two numbers is skipped";
    EXPECT_EQ(entries[1], (ListEntry{450, 11}));
    // Five bytes of name line and eight of one record make 13.
    auto offline = parse_offline_list("rock\n0012 03\n", 13);
    EXPECT_EQ(offline.name, "rock");
    ASSERT_EQ(offline.entries.size(), 1u);
    EXPECT_EQ(offline.entries[0], (ListEntry{12, 3}));
    EXPECT_EQ(parse_offline_list("gone\n", 5).entries.size(), 0u);
    // A line break in a name would end it early in the lists above, where the name is the first
    // line; a slash or a dot name would point at a directory.
    for (const char* bad : {"", ".", "..", "a/b", "two\nlines"}) EXPECT_FALSE(plain_playlist_name(bad)) << bad;
    // 79 characters is the longest name taken, 80 the shortest refused.
    EXPECT_FALSE(plain_playlist_name(std::string(80, 'x')));
    EXPECT_TRUE(plain_playlist_name(std::string(79, 'x')));
}

}  // namespace
