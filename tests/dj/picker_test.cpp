// The picker's choice, made in the test process from a small catalogue: the
// source each mode draws from, the rest time, the statuses that keep a
// track out, and the bound on a catalogue with nothing playable.  And the
// ring of recent artists the DJ checks its choice against.
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>

#include "catalogue/album.h"
#include "dj/picker.h"
#include "harness/work_dir.h"
#include "playlists/modes.h"
#include "server/startup.h"

namespace {

using mevra_test::WorkDir;

class Picker : public WorkDir {
protected:
    void SetUp() override
    {
        WorkDir::SetUp();
        play_mode = 2;
        tracks_to_check = 20;
        last_picked_album = last_picked_track = 0;
        selection_playlist[0] = '\0';
    }

    // Track t of album a: artist, status and online, with a RIFF file when online.
    void track(int a, int t, char status = '-', bool online = true, const char* artist = "Artist",
               int64_t last_picked = 0)
    {
        Album& al = album[a];
        al.in_use = 1;
        if (al.track_count < t) al.track_count = t;
        snprintf(al.entries[0].title, sizeof al.entries[0].title, "Album %d", a);
        AlbumEntry& e = al.entries[t];
        snprintf(e.artist, sizeof e.artist, "%s", artist);
        snprintf(e.title, sizeof e.title, "Song %d", t);
        e.status = status;
        e.online = online;
        e.last_picked = last_picked;
        if (a > max_album) max_album = a;
        char name[32];
        track_file_name(a, t, name, sizeof name);
        if (online) write(name, std::string("RIFF") + std::string(40, '\0'));
    }

    struct Pick {
        bool found;
        int album_no, track_no, count;
        int64_t rest;
    };
    Pick pick(int toggle_used = 1, int64_t rest = 864000)
    {
        Pick p{false, 0, 0, 0, rest};
        p.found = choose_track(toggle_used, p.rest, p.album_no, p.track_no, p.count);
        return p;
    }
    // The tracks many picks come up with.
    std::set<std::pair<int, int>> picks(int n, int toggle_used = 1)
    {
        std::set<std::pair<int, int>> seen;
        for (int i = 0; i < n; ++i) {
            Pick p = pick(toggle_used);
            EXPECT_TRUE(p.found);
            seen.insert({p.album_no, p.track_no});
        }
        return seen;
    }
};

using Tracks = std::set<std::pair<int, int>>;

TEST_F(Picker, EachModeDrawsFromItsSource)
{
    track(1, 1, 'S');
    track(1, 2, '-');
    track(2, 1, 'S', false);  // shortlisted but not ripped: listed, never picked
    track(2, 2, 'N');
    write("PlayLists/sel", "00000000 0002/02 x - y [00:01]\n00000000 0001/02 x - y [00:01]\n");
    snprintf(selection_playlist, sizeof selection_playlist, "sel");

    static const struct {
        int mode, toggle_used;
        Tracks tracks;
        int count;  // the candidate count the report carries
    } cases[] = {
        {0, 1, {{1, 1}}, 2},          // Undefined: the shortlist
        {1, 0, {{1, 1}}, 2},          // Console
        {2, 1, {{1, 1}}, 2},          // Jukebox
        {3, 1, {{1, 1}, {1, 2}}, 20},  // Random: the catalogue, never 'N'
        {4, 1, {{1, 1}}, 2},          // Mixed, the shortlist's turn
        {4, 0, {{1, 1}, {1, 2}}, 20},  // Mixed, the catalogue's turn
        {5, 1, {{2, 2}, {1, 2}}, 0},  // Playlist: the selection, 'N' allowed there
        {6, 1, {{2, 2}, {1, 2}}, 0},  // Play-Mixed, the list's turn
        {6, 0, {{1, 1}, {1, 2}}, 20},  // Play-Mixed, the catalogue's turn
        {12, 1, {{1, 1}, {1, 2}}, 20},  // modes beyond the table: the catalogue
    };
    for (const auto& k : cases) {
        play_mode = k.mode;
        EXPECT_EQ(picks(60, k.toggle_used), k.tracks) << "mode " << k.mode << " toggle " << k.toggle_used;
        EXPECT_EQ(pick(k.toggle_used).count, k.count) << "mode " << k.mode;
    }
}

TEST_F(Picker, AnEmptyOrMissingListFallsBackToTheCatalogue)
{
    track(1, 1);
    track(1, 2, 'U');
    // Jukebox with no shortlist at all.
    Pick p = pick();
    EXPECT_TRUE(p.found);
    EXPECT_EQ(p.count, 20);
    EXPECT_EQ(std::make_pair(p.album_no, p.track_no), std::make_pair(1, 1)) << "never 'U'";
    // A selection playlist whose file is gone; one whose only entry is 'U'.
    play_mode = 5;
    snprintf(selection_playlist, sizeof selection_playlist, "gone");
    EXPECT_EQ(picks(10), (Tracks{{1, 1}}));
    EXPECT_NE(log().find("Problem opening playlist file \"gone\" for read - "), std::string::npos);
    write("PlayLists/unplayable", "00000000 0001/02 x - y [00:01]\n00000000 0001/02 x - y [00:01]\n");
    snprintf(selection_playlist, sizeof selection_playlist, "unplayable");
    EXPECT_EQ(picks(10), (Tracks{{1, 1}}));
}

TEST_F(Picker, RestedTracksComeFirstAndTheRestTimeHalvesWhenNoneHas)
{
    int64_t now = time(nullptr);
    track(1, 1, 'S', true, "A", now - 3600);       // an hour ago
    track(1, 2, 'S', true, "A", now - 3 * 86400);  // three days ago
    track(1, 3, 'S', true, "A", now - 20 * 86400);
    // Whatever comes up has rested the rest time the report carries; the
    // rest time halves only as draws fail, so the longest-rested track is
    // the usual pick with ten days, and never the one accepted last.
    int twenty_days = 0;
    for (int i = 0; i < 20; ++i) {
        Pick p = pick(1, 864000);
        ASSERT_TRUE(p.found);
        EXPECT_LT(album[1].entries[p.track_no].last_picked, now - p.rest);
        twenty_days += p.track_no == 3;
    }
    EXPECT_GT(twenty_days, 10);
    last_picked_album = 1;
    last_picked_track = 3;
    for (int i = 0; i < 20; ++i) {
        Pick p = pick(1, 864000);
        ASSERT_TRUE(p.found);
        EXPECT_NE(p.track_no, 3);
        EXPECT_LT(p.rest, 3 * 86400);
        EXPECT_LT(album[1].entries[p.track_no].last_picked, now - p.rest);
    }
    last_picked_album = last_picked_track = 0;
    // A shortlist of one resting track: the rest time runs down to 0 and the
    // catalogue draw takes over, which may take that very track.
    memset(&album[1], 0, sizeof album[1]);
    track(1, 1, 'S', true, "A", now - 3600);
    Pick p = pick(1, 864000);
    EXPECT_TRUE(p.found);
    EXPECT_EQ(p.rest, 0);
    EXPECT_EQ(p.count, 20);
}

TEST_F(Picker, ACatalogueWithNothingPlayableEndsWithoutAPick)
{
    for (int a = 1; a <= 30; ++a)
        for (int t = 1; t <= 10; ++t) track(a, t, '-', false);
    track(7, 3, 'U');   // online, but never picked
    track(9, 4, 'N');
    // Online and not a RIFF file: passes the flag, fails the check.
    track(11, 1);
    album[11].track_count = 1;
    write("Media/0011_01.wav", std::string("JUNK") + std::string(40, '\0'));
    play_mode = 3;
    Pick p = pick();
    EXPECT_FALSE(p.found);
    // The one playable track was accepted last: offering it again would only
    // be refused, and asked for again, for ever.
    track(12, 1);
    last_picked_album = 12;
    last_picked_track = 1;
    EXPECT_FALSE(pick().found);
    last_picked_album = 0;
    EXPECT_TRUE(pick().found);
    album[12].in_use = 0;
    // Deleted albums leave unused numbers below max_album; they end the draw too.
    memset(album, 0, sizeof(Album) * 31);
    max_album = 30;
    EXPECT_FALSE(pick().found);
}

TEST(RandomNo, StaysWithinItsBounds)
{
    static const struct {
        int low, high;
    } cases[] = {{5, 5}, {0, 1}, {1, 3000}, {-3, 3}, {0, 2147483646}};
    EXPECT_EQ(random_no(0, -1), 0) << "an empty range";
    EXPECT_EQ(random_no(7, 3), 0);
    for (const auto& k : cases) {
        std::set<int> seen;
        for (int i = 0; i < 200; ++i) {
            int v = random_no(k.low, k.high);
            ASSERT_GE(v, k.low);
            ASSERT_LE(v, k.high);
            seen.insert(v);
        }
        if (k.high - k.low == 1) {
            EXPECT_EQ(seen.size(), 2u) << "both ends come up";
        }
    }
}

class RecentArtists : public Picker {
protected:
    void SetUp() override
    {
        Picker::SetUp();
        memset(recent_artists, 0, sizeof recent_artists);
        recent_pntr = 0;
    }
};

TEST_F(RecentArtists, TheRingIsSizedFromTheShortlistedArtistsAsItComparesThem)
{
    static const struct {
        std::vector<std::string> artists;
        int max_recent;
    } cases[] = {
        {{"A", "B", "C"}, 2},
        {{"A", "B"}, 1},
        {{"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L"}, 9},
        // Names that differ only in case are one artist to the ring.
        {{"Abba", "ABBA", "abba", "Queen"}, 1},
        {{"", "A", "B"}, 1},
        {{}, -1},
    };
    for (const auto& k : cases) {
        memset(album, 0, sizeof(Album) * 3);
        max_album = 0;
        int t = 0;
        for (const std::string& a : k.artists) track(1, ++t, 'S', true, a.c_str());
        track(2, 1, 'S', false, "Offline Artist");
        track(2, 2, '-', true, "Normal Artist");
        check_artists();
        EXPECT_EQ(max_recent, k.max_recent) << k.artists.size() << " artists";
    }
}

TEST_F(RecentArtists, ARecentArtistIsRefusedAndTheOldestMakesRoom)
{
    const char* names[] = {"A", "B", "C", "a", "D", "B", "A"};
    for (int t = 1; t <= 7; ++t) track(1, t, 'S', true, names[t - 1]);
    max_recent = 3;
    // A, B, C recorded; "a" is A again; D replaces A; B is still there; A has gone.
    const int expected[] = {0, 0, 0, 1, 0, 1, 0};
    for (int t = 1; t <= 7; ++t) EXPECT_EQ(check_recent(1, t), expected[t - 1]) << names[t - 1];
    max_recent = 1;
    EXPECT_EQ(check_recent(1, 1), 0) << "a ring of one does not act";
    EXPECT_EQ(check_recent(1, 1), 0);
}

}  // namespace
