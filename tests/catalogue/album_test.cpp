/*
 * Checks the album table and its files directly, without a server process. A file enters a slot of
 * the global table through read_album and a client's text through read_album_data; write_album
 * turns the slot back into a file and an ALBUM_WRITTEN broadcast. The tests compare slot, file,
 * log and broadcast after such steps. The table and its counters are shared state, so the order of
 * steps inside a test matters. The atomic file writer and format_entry, which makes an entry's
 * three lines, are tested on their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>

#include "catalogue/album.h"
#include "catalogue_fixture.h"
#include "server/atomic_file.h"
#include "server/startup.h"

using mevra_test::album_text;
using mevra_test::CatalogueDir;
using mevra_test::entry_lines;

namespace {

// The third line holds duration, status, last played, online, last picked and play count, the two
// times in hexadecimal. In the header, the place of last picked holds the disc id.
const std::string two_tracks =
    entry_lines("Some Artist", "Some Album", "41:07 - 00000000 0 A60B3F0C 0") +
    entry_lines("Some Artist", "First Song", "03:58 S 65A1B2C3 1 65A1B2C3 4") +
    entry_lines("Some Artist", "Second Song", "04:12 - 00000000 1 00000000 0");

using AlbumFile = CatalogueDir;

// The full round trip: every field of the text must reach the slot, and writing the unchanged slot
// must give the same bytes in the file and in the broadcast.
TEST_F(AlbumFile, ReadsEveryFieldAndWritesTheSameBytesAndBroadcastsThem)
{
    write("Data/cd0012", two_tracks);
    ASSERT_EQ(read_album(12), 1);
    const Album& a = album[12];
    EXPECT_EQ(a.in_use, 1);
    EXPECT_EQ(a.track_count, 2);
    EXPECT_STREQ(a.entries[0].title, "Some Album");
    EXPECT_EQ(disc_id(album[12]), 0xA60B3F0C);
    const AlbumEntry& t1 = a.entries[1];
    EXPECT_STREQ(t1.duration, "03:58");
    EXPECT_EQ(t1.status, 'S');
    EXPECT_EQ(t1.last_played, 0x65A1B2C3);
    EXPECT_EQ(t1.online, 1);
    EXPECT_EQ(t1.last_picked, 0x65A1B2C3);
    EXPECT_EQ(t1.play_count, 4);
    // Entry 0 is the header and 1 and 2 are the tracks, so entry 3 is the first one after the
    // album; its empty title ends the list.
    EXPECT_STREQ(a.entries[3].title, "") << "end mark";
    EXPECT_FALSE(broadcast(50)) << "an intact file is not rewritten";

    // With this umask a plainly created file would get 0666 & ~022 = 0644. The check below for
    // 0666 shows that the mode does not depend on the umask.
    umask(022);
    ASSERT_EQ(write_album(12), 0);
    EXPECT_EQ(read("Data/cd0012"), two_tracks);
    struct stat st;
    ASSERT_EQ(stat("Data/cd0012", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    auto b = broadcast();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->code, static_cast<uint64_t>(ALBUM_WRITTEN));
    EXPECT_EQ(b->p1, 0);
    EXPECT_EQ(b->p2, 12);
    EXPECT_EQ(b->p3, 0);
    EXPECT_EQ(b->text, read("Data/cd0012"));
    EXPECT_EQ(names("Data"), std::vector<std::string>{"cd0012"}) << "no temporary file is left";
}

TEST_F(AlbumFile, FilesThatHoldNoTrack)
{
    // The slot is marked as used beforehand, so the 0 after the call shows that read_album clears
    // it and does not merely leave it alone.
    album[7].in_use = 1;
    write("Data/cd0007", "");
    EXPECT_EQ(read_album(7), 0);
    EXPECT_EQ(album[7].in_use, 0);
    EXPECT_FALSE(exists("Data/cd0007")) << "an empty file is deleted";

    album[8].in_use = 1;
    EXPECT_EQ(read_album(8), 0) << "missing file";
    EXPECT_EQ(album[8].in_use, 0);

    // A header alone, even followed by a damaged entry, is neither loaded
    // nor rewritten.
    std::string header_only = entry_lines("A", "B", "00:00 - 0 0 0 0") + "X\nY\nbad\n";
    // Unlike an empty file, which is deleted, a header without a sound track stays on disk byte
    // for byte, though its slot counts as unused.
    write("Data/cd0009", header_only);
    EXPECT_EQ(read_album(9), 0);
    EXPECT_EQ(album[9].in_use, 0);
    EXPECT_EQ(read("Data/cd0009"), header_only);
    EXPECT_FALSE(broadcast(50));
}

// Reading stops at the first damaged entry. The tracks before it are kept, and what follows is
// lost even when it is sound: in the first two cases Song 4 is gone from the rewritten file too.
TEST_F(AlbumFile, DamagedEntryIsDroppedAndTheFileRewritten)
{
    static const struct {
        const char* fault;
        std::string third;   // third line of track 3; empty = the file ends inside it
        std::string logged;  // the line as the log shows it
    } cases[] = {
        {"letters instead of numbers", "03:58 S xyz\n", "03:58 S xyz\n"},
        {"five fields", "03:58 - 00000000 1 00000000\n", "03:58 - 00000000 1 00000000\n"},
        {"file ends inside the entry", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // The log grows from case to case. Remembering its length keeps a line of an earlier case
        // from satisfying this one.
        size_t seen = log().size();
        std::string good = album_text(2);
        write("Data/cd0012", good + "Some Artist\nSong 3\n" + c.third + entry_lines("A", "Song 4", "01:00 - 0 0 0 0"));
        // Without a third line of its own, track 3 would take the artist line of Song 4 for it.
        // The file is therefore written again so that it really ends inside the entry.
        if (c.third.empty()) write("Data/cd0012", good + "Some Artist\nSong 3\n");
        ASSERT_EQ(read_album(12), 1);
        EXPECT_EQ(album[12].track_count, 2);
        std::string logged = log().substr(seen);
        // The log shows the line with its line feed inside the quotes, and an empty pair of quotes
        // when the file ended first.
        EXPECT_NE(logged.find("Possible corruption: album 0012 track 03: \"" + c.logged + "\""),
                  std::string::npos)
            << logged;
        EXPECT_NE(logged.find("Album 0012 re-written"), std::string::npos);
        EXPECT_EQ(read("Data/cd0012"), good);
        auto b = broadcast();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->text, good);
    }
}

// Names keep at most 66 characters, so 70 are cut by four. Blanks, tabs and a carriage return at
// the end of a line are dropped when a file is read.
TEST_F(AlbumFile, FieldsAreCutAndTrailingBlanksDropped)
{
    std::string seventy(70, 'a');
    write("Data/cd0003", entry_lines(seventy, "Album  \t ", "00:00 - 0 0 0 0") +
                             entry_lines("x", "Title\r", "00:00 - 0 0 0 0"));
    ASSERT_EQ(read_album(3), 1);
    EXPECT_EQ(std::string(album[3].entries[0].artist), seventy.substr(0, 66));
    EXPECT_STREQ(album[3].entries[0].title, "Album");
    EXPECT_STREQ(album[3].entries[1].title, "Title");
}

TEST_F(AlbumFile, NinetyNineTracksFillTheSlotAndNoMore)
{
    // One entry too many in the file: it must be neither read nor written.
    write("Data/cd0004", album_text(100));
    // Slot 5 is filled with a pattern, so anything written past the end of slot 4 shows: in_use
    // would no longer read 0x55555555.
    memset(&album[5], 0x55, sizeof album[5]);
    ASSERT_EQ(read_album(4), 1);
    EXPECT_EQ(album[4].track_count, 99);
    EXPECT_STREQ(album[4].entries[99].title, "Song 99");
    EXPECT_EQ(album[5].in_use, 0x55555555) << "the next slot is untouched";
    ASSERT_EQ(write_album(4), 0);
    // A full slot is the edge case for writing as well: the output has to end after track 99 and
    // must not run on into the patterned slot 5.
    EXPECT_EQ(read("Data/cd0004"), album_text(99));
}

// 9021 is the first number after the table and -1 lies just below it. Both calls must refuse
// before touching a slot, but with different results: 0 from read_album, -1 from write_album.
TEST_F(AlbumFile, NumbersOutsideTheTableAreRefused)
{
    for (int n : {65533, 65535, 65532, 9021, -1}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(read_album(n), 0);
        EXPECT_EQ(write_album(n), -1);
    }
    EXPECT_NE(log().find("Warning illegal album No: 65533"), std::string::npos);
}

TEST_F(AlbumFile, WriteRaisesMaxAlbumAndMarksTheSlotInUse)
{
    max_album = 250;
    // The message is built in place by a lambda that is called at once. It fills slot 9000 from
    // text, as a client's request would, so that write_album has an album to write.
    read_album_data([] {
        static Message m;
        clear_message(m, ALBUM_WRITE);
        m.p2 = 9000;
        set_text(m, album_text(1).c_str());
        return m;
    }());
    ASSERT_EQ(write_album(9000), 0);
    // The temporary album's number is above the old 250, and max_album follows it.
    EXPECT_EQ(max_album, 9000);

    // An album without entries still becomes an (empty) file and a used slot.
    ASSERT_EQ(write_album(20), 0);
    EXPECT_EQ(album[20].in_use, 1);
    EXPECT_EQ(album[20].track_count, 0);
    EXPECT_EQ(read("Data/cd0020"), "");
}

TEST_F(AlbumFile, FailedWritesKeepTheOldFileAndTheSlot)
{
    write("Data/cd0012", two_tracks);
    ASSERT_EQ(read_album(12), 1);
    // The slot now differs from the file, so a write that went through by mistake would show in
    // the comparison with two_tracks.
    strcpy(album[12].entries[1].title, "Changed");

    // A file-size limit makes the write fail the way a full disk does.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // The changed album makes 157 bytes, so the limit of 100 stops it partway. Only the soft limit
    // is lowered; the hard one stays, which allows the old value to be set again.
    rlimit tiny = {100, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &tiny);
    int result = write_album(12);
    // The limit holds for the whole process, so it is lifted before the checks, which may write
    // output of their own.
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(read("Data/cd0012"), two_tracks);
    EXPECT_NE(log().find("Failed to write to Data/cd0012 - File too large"), std::string::npos);
    // The file written halfway must be gone as well, not just the old one kept.
    EXPECT_EQ(names("Data"), std::vector<std::string>{"cd0012"});
    EXPECT_FALSE(broadcast(50));

    // Without its directory the file cannot be opened at all.
    ASSERT_EQ(rename("Data", "Gone"), 0);
    EXPECT_EQ(write_album(12), -1);
    EXPECT_NE(log().find("Failed to open Data/cd0012 - No such file or directory"),
              std::string::npos);
    EXPECT_EQ(album[12].track_count, 2);
}

TEST_F(AlbumFile, MessageTextKeepsBlanksAndOldFieldsWhereItSaysNothing)
{
    // These values stand in the slot before the message arrives. The track's third line, 03:00 N
    // 1F, stops after last played, so online and play count must survive.
    album[30].entries[1].play_count = 7;
    album[30].entries[1].online = 1;
    static Message m;
    clear_message(m, ALBUM_WRITE);
    m.p2 = 30;
    std::string long_title(80, 't');
    set_text(m, ("Artist  \nAlbum\n10:00 - 0 0 0 0\nA\n" + long_title + "\n03:00 N 1F")
                    .c_str());
    read_album_data(m);
    const Album& a = album[30];
    EXPECT_EQ(a.in_use, 1);
    EXPECT_EQ(a.track_count, 1);
    // A message keeps the blanks at the end of a line, where a file would lose them; the cut at 66
    // characters holds for both.
    EXPECT_STREQ(a.entries[0].artist, "Artist  ");
    EXPECT_EQ(std::string(a.entries[1].title), long_title.substr(0, 66));
    EXPECT_EQ(a.entries[1].status, 'N');
    // The time is read as hexadecimal, so 1F is 31.
    EXPECT_EQ(a.entries[1].last_played, 0x1F);
    EXPECT_EQ(a.entries[1].online, 1) << "fields the line does not reach keep their value";
    EXPECT_EQ(a.entries[1].play_count, 7);
    EXPECT_STREQ(a.entries[2].title, "");

    // A track sent without its third line is written with a normal status,
    // so file and broadcast stay the same text.
    m.p2 = 32;
    // Song has no third line. Its duration stays empty, which is why the written line starts with
    // a blank, and the missing status comes out as a hyphen.
    set_text(m, "Artist\nAlbum\n10:00 - 0 0 0 0\nA\nSong\n");
    read_album_data(m);
    ASSERT_EQ(write_album(32), 0);
    EXPECT_EQ(read("Data/cd0032"),
              "Artist\nAlbum\n10:00 - 00000000 0 00000000 0\nA\nSong\n - 00000000 0 00000000 0\n");
    auto b = broadcast();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->text, read("Data/cd0032"));

    m.p2 = 9021;
    read_album_data(m);  // outside the table: nothing happens
    m.p2 = 31;
    // An empty text still marks the slot as used, with no tracks; it is not taken as a request to
    // ignore.
    m.text[0] = '\0';
    read_album_data(m);
    EXPECT_EQ(album[31].in_use, 1);
    EXPECT_EQ(album[31].track_count, 0);
}

// The gaps at 2 to 4 and at 6 do not end the load, and max_album becomes 7. The file of album 3001
// is not loaded, while 9003 is, without raising max_album.
TEST_F(AlbumFile, StartUpLoadsTheCatalogueAndTheTemporaryAlbums)
{
    write("Data/cd0001", album_text(3, 1));
    write("Data/cd0005", album_text(2, 1));
    write("Data/cd0007", album_text(4, 0));
    write("Data/cd3001", album_text(1));
    write("Data/cd9003", album_text(5, 1));
    write("Local/cd0000", album_text(2));
    tracks_to_check = 900;
    load_catalogue();
    EXPECT_EQ(max_album, 7);
    // Albums 1 and 5 bring 3 + 2 = 5. The four tracks of album 7 are offline, and the five of 9003
    // are left out.
    EXPECT_EQ(online_tracks, 5) << "temporary albums are not counted";
    // The number to check starts above the online tracks and has to come down to their number.
    EXPECT_EQ(tracks_to_check, 5);
    EXPECT_EQ(album[9003].in_use, 1);
    EXPECT_EQ(album[3001].in_use, 0);
    EXPECT_EQ(album[0].in_use, 0) << "the drive's album waits for the disc";

    // Releasing for client 11 must leave client 12's album alone. Releasing for 12 sets the owner
    // to 0, but the album itself stays in its slot.
    owner(album[9003]) = 12;
    release_temporary_albums(11);
    EXPECT_EQ(owner(album[9003]), 12);
    release_temporary_albums(12);
    EXPECT_EQ(owner(album[9003]), 0);
    EXPECT_EQ(album[9003].in_use, 1);

    // Loading again starts from a clean table.
    unlink("Data/cd0007");
    tracks_to_check = 1000;
    load_catalogue();
    EXPECT_EQ(max_album, 5);
    EXPECT_EQ(album[7].in_use, 0);
    EXPECT_EQ(album[7].track_count, 0);
}

TEST_F(AlbumFile, AtomicRewriteReplacesOnlyWhenTheWholeTextIsWritten)
{
    // This umask would turn 0666 into 0600, so the mode must be set apart from creating the file.
    umask(077);
    ASSERT_EQ(write_file_atomically("PlayLists/a.lst", "one\n", 4), WriteResult::ok);
    EXPECT_EQ(read("PlayLists/a.lst"), "one\n");
    struct stat st;
    ASSERT_EQ(stat("PlayLists/a.lst", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    // A length of 0 is a valid text and leaves an empty file, not an error. The last argument
    // replaces the usual mode of 0666.
    ASSERT_EQ(write_file_atomically("PlayLists/a.lst", "", 0, 0644), WriteResult::ok);
    EXPECT_EQ(read("PlayLists/a.lst"), "");
    ASSERT_EQ(stat("PlayLists/a.lst", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(write_file_atomically("Missing/a.lst", "x", 1), WriteResult::open_failed);
    // Neither the two rewrites nor the failed one may leave another name behind.
    EXPECT_EQ(names("PlayLists"), std::vector<std::string>{"a.lst"});
    // The umask belongs to the process and would otherwise reach the tests that run after this
    // one.
    umask(022);
}

}  // namespace

namespace {

// An empty title is the end mark of an album's entries: a track whose title
// line is blank must not take the tracks after it (or, for the header, the
// whole album) out of every later write.
TEST_F(AlbumFile, ABlankTitleLineIsNoEndOfTheAlbum)
{
    static const struct {
        const char* name;
        const char* header_title;
        const char* track_title;
    } cases[] = {{"a blank track title", "Album", "   "}, {"a blank album title", "", "First"}};
    for (const auto& c : cases) {
        write("Data/cd0005", entry_lines("A", c.header_title, "02:00 - 0 0 0 0") +
                                 entry_lines("A", c.track_title, "01:00 - 0 1 0 0") +
                                 entry_lines("A", "Second", "01:00 - 0 1 0 0"));
        ASSERT_EQ(read_album(5), 1) << c.name;
        ASSERT_EQ(album[5].track_count, 2) << c.name;
        ASSERT_EQ(write_album(5), 0) << c.name;
        // The second read is the real check: had write_album taken the blank title for the end,
        // the tracks after it would be missing from the file by now.
        ASSERT_EQ(read_album(5), 1) << c.name;
        EXPECT_EQ(album[5].track_count, 2) << c.name << ": " << read("Data/cd0005");
        EXPECT_STREQ(album[5].entries[2].title, "Second") << c.name;
    }

    // The same in a client's album text; a text that ends after an artist
    // line still adds no entry.
    static Message m;
    clear_message(m, ALBUM_WRITE);
    m.p2 = 33;
    // Track 1 has an empty title line, track 2 is whole, and a lone artist line B ends the text.
    // That makes two tracks, not one and not three.
    set_text(m, "A\nAlbum\n02:00 - 0 0 0 0\nA\n\n01:00 - 0 1 0 0\nA\nSecond\n01:00 - 0 1 0 0\nB");
    read_album_data(m);
    EXPECT_EQ(album[33].track_count, 2);
    ASSERT_EQ(write_album(33), 0);
    ASSERT_EQ(read_album(33), 1);
    EXPECT_EQ(album[33].track_count, 2);
    EXPECT_STREQ(album[33].entries[2].title, "Second");
}

}  // namespace

namespace {

// The entry's three lines are exactly what the file format's printf line
// makes of them, cut like snprintf when the room is short.
TEST(EntryFormat, IsThePrintfLineAndItsCut)
{
    // Builds an entry from plain values. The entry starts zeroed, and snprintf cuts each name to
    // its field and always ends it with a zero.
    auto entry = [](const char* artist, const char* title, const char* duration, char status,
                    int64_t last_played, int32_t online, int64_t last_picked, int64_t play_count) {
        AlbumEntry e{};
        snprintf(e.artist, sizeof e.artist, "%s", artist);
        snprintf(e.title, sizeof e.title, "%s", title);
        snprintf(e.duration, sizeof e.duration, "%s", duration);
        e.status = status;
        e.last_played = last_played;
        e.online = online;
        e.last_picked = last_picked;
        e.play_count = play_count;
        return e;
    };
    const std::string long_name(66, 'x');
    // The cases take the numbers to their limits. The 8.8 in the format is a least width, not a
    // cut: 0xF gives 0000000F, while -1 in a 64-bit long gives sixteen F. A zero status is printed
    // as a hyphen.
    const AlbumEntry cases[] = {
        entry("Some Artist", "First Song", "03:58", 'S', 0x65A1B2C3, 1, 0x65A1B2C3, 4),
        entry("", "", "", '\0', 0, 0, 0, 0),
        entry(long_name.c_str(), long_name.c_str(), "99:59", 'U', 0x1234567890ABLL, -3, -1, -42),
        entry("A", "B", "00:01", 'N', 0xF, 2147483647, 0xFFFFFFFFLL, INT64_MAX),
        entry("A", "B", "00:01", '-', -5, INT32_MIN, INT64_MIN, INT64_MIN),
    };
    for (const AlbumEntry& e : cases) {
        char expected[512];
        int whole = snprintf(expected, sizeof expected, "%s\n%s\n%s %c %8.8lX %d %8.8lX %ld\n", e.artist,
                             e.title, e.duration, e.status ? e.status : '-',
                             static_cast<unsigned long>(e.last_played), e.online,
                             static_cast<unsigned long>(e.last_picked), static_cast<long>(e.play_count));
        // whole + 1 just holds the text and its zero; whole loses the final line feed; 10 leaves
        // nine characters; 1 has room for the zero alone.
        for (int size : {512, whole + 1, whole, 10, 1}) {
            char out[512];
            // The filling makes a missing zero at the end visible, since the rest of the buffer is
            // never zero by chance.
            memset(out, '#', sizeof out);
            int n = format_entry(e, out, size);
            std::string want(expected, static_cast<size_t>(std::min(whole, size - 1)));
            // The result is the number of characters really stored. snprintf would return the full
            // length even for a cut text, so the two differ as soon as the room is short.
            EXPECT_EQ(n, static_cast<int>(want.size())) << e.artist << " in " << size;
            EXPECT_EQ(std::string(out, static_cast<size_t>(n)), want) << "in " << size;
            EXPECT_EQ(out[n], '\0');
        }
    }
}

}  // namespace
