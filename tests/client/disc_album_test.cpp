// A new disc's album from a CD database entry: the entry's lines as the
// server saves them, and the album made of the disc's table of contents
// and the entry's titles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/cddb_entry.h"
#include "client/disc.h"

namespace {

// The braces zero the rest of the entry, so online starts at 0. strcpy checks no lengths: callers
// must pass texts that fit the arrays.
AlbumEntry entry(const char* artist, const char* title, const char* duration)
{
    AlbumEntry e{};
    strcpy(e.artist, artist);
    strcpy(e.title, title);
    strcpy(e.duration, duration);
    e.status = '-';
    return e;
}

// Album 0 as the server builds it for a disc of three tracks.
ClientAlbum three_track_toc()
{
    ClientAlbum toc;
    // The album itself is entry 0 and its tracks follow, so track t is entries[t]. Its 09:00 is
    // the sum of 2, 3 and 4 minutes.
    toc.entries = {entry("Unknown", "Track 00", "09:00"), entry("Unknown", "Track 01", "02:00"),
                   entry("Unknown", "Track 02", "03:00"), entry("Unknown", "Track 03", "04:00")};
    return toc;
}

TEST(DiscAlbum, EntriesAreReadFromTheirLines)
{
    // TTITLE keys count from 0, tracks from 1. A repeated key adds to its value, so "Part " and
    // "One" give "Part One", and a gap is filled with empty titles: TTITLE2 alone gives three
    // tracks.
    static const struct {
        const char* name;
        std::vector<std::string> lines;
        // Decided by the first line: 210 begins an entry, while 401 or no lines at all give none
        // and leave the other fields empty.
        bool found;
        const char* category;
        const char* artist;
        const char* title;
        // "Singer / Song" is split on the disc by Various, but "Either / Or" on the disc by Band
        // stays one title. A track without an artist of its own falls back to the disc's.
        std::vector<std::string> tracks, track_artists;
    } cases[] = {
        {"an entry", {"210 rock 0a0b0c03 CD database entry follows", "# xmcd", "DISCID=0a0b0c03",
                      "DTITLE=Band / Record", "TTITLE0=One", "TTITLE1=Two", "EXTD=", "."},
         true, "rock", "Band", "Record", {"One", "Two"}, {"Band", "Band"}},
        {"the database's error instead of an entry", {"401 rock 0a0b0c03 No such CD entry in database."},
         false, "", "", "", {}, {}},
        {"an empty file", {}, false, "", "", "", {}, {}},
        {"a disc title without its artist is both", {"210 jazz 1 x", "DTITLE=Solo"}, true, "jazz", "Solo",
         "Solo", {}, {}},
        {"a value continued on a second line", {"210 rock 1 x", "DTITLE=Band / Long ", "DTITLE=Record",
                                               "TTITLE0=Part ", "TTITLE0=One"},
         true, "rock", "Band", "Long Record", {"Part One"}, {"Band"}},
        {"escapes undone", {"210 rock 1 x", "DTITLE=Band / A\\\\B", "TTITLE0=Line\\none"}, true, "rock",
         "Band", "A\\B", {"Line one"}, {"Band"}},
        {"blanks around titles dropped, a blank title empty",
         {"210 rock 1 x", "DTITLE= Band  /  Record ", "TTITLE0=   ", "TTITLE1= Two "}, true, "rock", "Band",
         "Record", {"", "Two"}, {"Band", "Band"}},
        {"a track missing in between", {"210 rock 1 x", "DTITLE=Band / Record", "TTITLE2=Three"}, true,
         "rock", "Band", "Record", {"", "", "Three"}, {"Band", "Band", "Band"}},
        {"a compilation's track artists", {"210 misc 1 x", "DTITLE=Various / Hits", "TTITLE0=Singer / Song",
                                          "TTITLE1=Plain"},
         true, "misc", "Various", "Hits", {"Song", "Plain"}, {"Singer", "Various"}},
        {"an album's title with a slash stays whole", {"210 rock 1 x", "DTITLE=Band / Record",
                                                      "TTITLE0=Either / Or"},
         true, "rock", "Band", "Record", {"Either / Or"}, {"Band"}},
        {"track keys out of range and lines without a key passed over",
         {"210 rock 1 x", "DTITLE=Band / Record", "TTITLE99=No", "TTITLEx=No", "TTITLE-1=No", "no key",
          "TTITLE0=One"},
         true, "rock", "Band", "Record", {"One"}, {"Band"}},
        {"the end mark ends the entry", {"210 rock 1 x", "DTITLE=Band / Record", ".", "TTITLE0=Late"}, true,
         "rock", "Band", "Record", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CddbEntry e = parse_cddb_entry(c.lines);
        EXPECT_EQ(e.found, c.found);
        EXPECT_EQ(e.category, c.category);
        EXPECT_EQ(e.artist, c.artist);
        EXPECT_EQ(e.title, c.title);
        // Compares the number of titles too, so a stray TTITLE99 cannot slip in as a row of empty
        // ones.
        EXPECT_EQ(e.track_titles, c.tracks);
        // track_artist takes the track number from 1, hence t + 1.
        for (size_t t = 0; t < c.track_artists.size(); ++t)
            EXPECT_EQ(e.track_artist(static_cast<int>(t) + 1), c.track_artists[t]) << t;
    }
}

TEST(DiscAlbum, TheAlbumTakesTheDiscsDurationsAndTheMatchsTitles)
{
    ClientAlbum toc = three_track_toc();
    toc.entries[0].last_picked = 0x0a0b0c03;  // album 0 carries the id too; the album takes the one given
    // Each title tries an edge: 80 characters where 66 are kept, a blank one that leaves the
    // disc's Track 02 in place, and one for a fourth track on a disc of three, which must add
    // nothing.
    CddbEntry match = parse_cddb_entry({"210 rock 1 x", "DTITLE=Band / " + std::string(80, 'r'),
                                        "TTITLE0=One", "TTITLE1=   ", "TTITLE3=Beyond the disc"});
    // Without a match the artist is the disc's Unknown and the title is made from the disc id in
    // upper-case hexadecimal, 0x1f2e3d04 giving Disc 1F2E3D04.
    static const struct {
        const char* name;
        bool with_match;
        const char* artist;
        std::string title;
        std::vector<std::string> tracks;
    } cases[] = {
        {"from the match, untitled tracks named as on the disc", true, "Band", std::string(66, 'r'),
         {"One", "Track 02", "Track 03"}},
        {"placeholders", false, "Unknown", "Disc 1F2E3D04", {"Track 01", "Track 02", "Track 03"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientAlbum a = disc_album(toc, 0x1f2e3d04, c.with_match ? &match : nullptr);
        // Must hold before the loop below asks for tracks 1 to 3.
        ASSERT_EQ(a.track_count(), 3);
        EXPECT_STREQ(a.header().artist, c.artist);
        EXPECT_EQ(a.header().title, c.title);
        EXPECT_EQ(a.header().last_picked, 0x1f2e3d04) << "the header's disc id";
        EXPECT_STREQ(a.header().duration, "09:00");
        for (int t = 1; t <= 3; ++t) {
            const AlbumEntry& e = a.track(t);
            EXPECT_EQ(e.title, c.tracks[static_cast<size_t>(t - 1)]) << t;
            EXPECT_STREQ(e.artist, c.artist) << t;
            // Durations come from the disc's own table of contents, with or without a match.
            EXPECT_STREQ(e.duration, toc.track(t).duration) << t;
            EXPECT_EQ(e.online, 0) << t;
            EXPECT_EQ(e.status, '-') << t;
        }
        // What the server reads back is what was composed.
        std::string text = album_text(a);
        // Text to album and back to text must change nothing; a field that reading drops or shifts
        // shows up as a difference.
        EXPECT_EQ(album_text(album_from_text(5, text.data(), text.size())), text);
    }
}

}  // namespace
