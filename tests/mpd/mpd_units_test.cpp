// The gateway's parts without a server: the words of a command line, the
// filters, the file names songs get, and what the queue's version says.
#include <gtest/gtest.h>

#include <cstring>

#include "mpd/filter.h"
#include "mpd/library.h"
#include "mpd/words.h"

namespace {

// An error of nullptr means the line must split; otherwise it must be refused with just that text.
// The empty line counts as a success with no words, so split_words alone does not report a missing
// command.
TEST(MpdWords, SplitsQuotedAndUnquotedWordsAndRefusesBrokenOnes)
{
    static const struct {
        const char* line;
        std::vector<std::string> words;  // empty with an error
        const char* error;
    } cases[] = {
        {"status", {"status"}, nullptr},
        {"  find \t artist  x ", {"find", "artist", "x"}, nullptr},
        {"find \"two words\" \"\"", {"find", "two words", ""}, nullptr},
        {"find \"a \\\"quote\\\" and \\\\ a backslash\"", {"find", "a \"quote\" and \\ a backslash"}, nullptr},
        {"find \"\xc3\x89t\xc3\xa9\"", {"find", "\xc3\x89t\xc3\xa9"}, nullptr},
        {"find \"open", {}, "Missing closing '\"'"},
        {"find \"a\"b", {}, "Space expected after closing '\"'"},
        {"find it's", {}, "Invalid unquoted character"},
        {"", {}, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words;
        std::string error;
        bool ok = split_words(c.line, words, error);
        EXPECT_EQ(ok, c.error == nullptr) << c.line;
        // After a refusal only the error text is checked. Nothing here promises what words holds
        // then.
        if (c.error)
            EXPECT_EQ(error, c.error) << c.line;
        else
            EXPECT_EQ(words, c.words) << c.line;
    }
    // What quote_word makes, split_words gives back.
    for (const char* w : {"plain", "with space", "\"quoted\"", "back\\slash", ""}) {
        std::vector<std::string> words;
        std::string error;
        // The leading x makes the quoted word the second one, hence at(1). The empty string needs
        // its quotes to survive as a word: without them the line would hold one word and at(1)
        // would throw.
        ASSERT_TRUE(split_words("x " + quote_word(w), words, error));
        EXPECT_EQ(words.at(1), w);
    }
}

TEST(MpdWords, RepliesAreUtf8OnOneLine)
{
    // Each line break becomes one space, even at the end, because a raw newline inside a value
    // would end the reply line early.
    EXPECT_EQ(reply_text("two\nlines\r"), "two lines ");
    EXPECT_EQ(reply_text("caf\xe9"), "caf\xc3\xa9");               // Latin-1 made UTF-8
    EXPECT_EQ(reply_text("caf\xc3\xa9"), "caf\xc3\xa9");           // UTF-8 kept
    // Each byte is then taken as Latin-1 by itself: C0 becomes C3 80 and AF becomes C2 AF.
    EXPECT_EQ(reply_text("\xc0\xaf"), "\xc3\x80\xc2\xaf");         // an over-long form is no UTF-8
    // The capital C3 89 folds to C3 A9, which is 20 hex higher. The multiplication sign C3 97 sits
    // among the Latin-1 capitals but has no small form; the same step would turn it into the
    // division sign C3 B7.
    EXPECT_EQ(fold_case("\xc3\x89vening ABC \xc3\x97"), "\xc3\xa9vening abc \xc3\x97");
}

// Builds an album as the library takes it: entry 0 describes the album itself, so track t is
// entries[t].
ClientAlbum album(int number, const char* artist, const char* title, std::vector<const char*> tracks)
{
    ClientAlbum a;
    a.number = number;
    AlbumEntry h{};
    strcpy(h.artist, artist);
    strcpy(h.title, title);
    strcpy(h.duration, "05:00");
    a.entries.push_back(h);
    for (const char* t : tracks) {
        // Starts from the album's entry so that the track carries the artist too; title and
        // duration are then replaced.
        AlbumEntry e = h;
        strcpy(e.title, t);
        strcpy(e.duration, "01:05");
        a.entries.push_back(e);
    }
    return a;
}

// Names must work both ways: song() gives the file for an album and track, and find_file() must
// lead from that file back to the same pair.
TEST(MpdLibrary, SongsGetStableFileNamesThatReadWell)
{
    Library lib;
    lib.set_album(album(1, "AC/DC", "Live", {"One", "Two/Three"}));
    lib.set_album(album(2, "AC/DC", "Live", {"Again"}));   // the same names: the number tells it apart
    lib.set_album(album(3, "", "..", {""}));               // names that would make no folder
    lib.set_album(album(9001, "Temp", "Album", {"T"}));    // known, but not in the database
    static const struct { int album, track; const char* file; } cases[] = {
        {1, 1, "AC-DC/Live/01 One.wav"},
        {1, 2, "AC-DC/Live/02 Two-Three.wav"},
        {2, 1, "AC-DC/Live [0002]/01 Again.wav"},
        {3, 1, "Unknown Artist/_../01 Track.wav"},
        {9001, 1, "Temp/Album/01 T.wav"},
    };
    for (const auto& c : cases) {
        const Song* s = lib.song(c.album, c.track);
        ASSERT_TRUE(s) << c.file;
        EXPECT_EQ(s->file, c.file);
        const Song* back = lib.find_file(c.file);
        ASSERT_TRUE(back) << c.file;
        EXPECT_EQ(back->album, c.album);
        EXPECT_EQ(back->track, c.track);
        // The helper gives every track 01:05, which is 60 + 5 seconds.
        EXPECT_EQ(back->seconds, 65);
    }
    // Albums 1 to 3 bring 2 + 1 + 1 songs. Album 9001 can be looked up by number or file, but is
    // neither counted nor listed among the artists.
    EXPECT_EQ(lib.song_count(), 4u);
    EXPECT_EQ(lib.artist_dirs().count("Temp"), 0u);
    // Album 1 renamed keeps album 2's name as it was.
    lib.set_album(album(1, "AC/DC", "Live at Home", {"One"}));
    EXPECT_EQ(lib.song(1, 1)->file, "AC-DC/Live at Home/01 One.wav");
    // The plain name Live is free again, yet album 2 keeps its suffix: a rename moves only the
    // files of the album renamed.
    EXPECT_EQ(lib.song(2, 1)->file, "AC-DC/Live [0002]/01 Again.wav");
    EXPECT_FALSE(lib.find_file("AC-DC/Live/01 One.wav"));
    // A play changes no name: no database change to tell.
    ClientAlbum played = album(1, "AC/DC", "Live at Home", {"One"});
    // Index 1 is the first track, as entry 0 is the album.
    played.entries[1].play_count = 7;
    EXPECT_FALSE(lib.set_album(played));
}

TEST(MpdLibrary, PlchangesNamesThePlacesChangedSinceAVersion)
{
    Library lib;
    // No album has been set in this library: the queue and its versions work on bare album and
    // track pairs.
    lib.set_queue({{1, 1}, {1, 2}, {1, 3}});
    uint32_t v = lib.queue_version();
    lib.set_queue({{1, 1}, {1, 3}, {1, 2}, {2, 1}});
    // Places count from 0. Place 0 still holds {1, 1}, places 1 and 2 have swapped songs, and
    // place 3 is new.
    EXPECT_EQ(lib.changed_since(v), (std::vector<size_t>{1, 2, 3}));
    EXPECT_EQ(lib.changed_since(lib.queue_version()), std::vector<size_t>{});
    lib.set_queue({{1, 1}, {1, 3}, {1, 2}, {2, 1}});  // the same again: no new version
    // The one change above raised the version by one, so v + 1 is the version it left.
    EXPECT_EQ(lib.changed_since(v + 1), std::vector<size_t>{});
    // A version the gateway never gave (a client of an earlier run) gets all.
    EXPECT_EQ(lib.changed_since(lib.queue_version() + 5).size(), 4u);
}

// Runs each filter over every song and joins the hits as "album/track". With fold, case is ignored
// and a pair also matches part of a value, so "test pat" finds Test Pattern; without it the whole
// value must agree.
TEST(MpdFilter, ExpressionsAndPairsMatchAsMpdDoes)
{
    Library lib;
    lib.set_album(album(1, "Test Pattern", "Fifths", {"Tone D3", "Tone A3"}));
    lib.set_album(album(2, "Demo Ensemble", "\xc3\x89vening", {"Quiet 'One'"}));
    // Several pairs must all match. A tag the songs lack compares as empty, so Date == '' and
    // genre != 'Rock' match every song. base takes whole folder names: 'Test' does not reach into
    // Test Pattern.
    static const struct {
        std::vector<std::string> args;
        bool fold;
        const char* matches;  // the tracks "a/t" that match, or the error
        bool error;
    } cases[] = {
        {{"artist", "Test Pattern"}, false, "1/1 1/2", false},
        {{"artist", "test pattern"}, false, "", false},
        {{"artist", "test pat"}, true, "1/1 1/2", false},
        {{"album", "\xc3\xa9vening"}, true, "2/1", false},
        {{"any", "a3"}, true, "1/2", false},
        {{"title", "Tone D3", "album", "Fifths"}, false, "1/1", false},
        {{"(title == 'Tone D3')"}, false, "1/1", false},
        {{"(title != 'Tone D3')"}, false, "1/2 2/1", false},
        {{"(title contains 'one')"}, false, "1/1 1/2", false},  // find keeps the case
        {{"(title starts_with 'Tone')"}, false, "1/1 1/2", false},
        {{"(title =~ '^Tone [A-D]3$')"}, false, "1/1 1/2", false},
        {{"(title !~ 'Tone')"}, false, "2/1", false},
        {{"(TITLE == 'tone d3')"}, true, "1/1", false},
        {{"(title == 'Quiet \\'One\\'')"}, false, "2/1", false},
        {{"(!(artist == 'Test Pattern'))"}, false, "2/1", false},
        {{"((artist == 'Test Pattern') AND (track == '2'))"}, false, "1/2", false},
        {{"(base 'Test Pattern')"}, false, "1/1 1/2", false},
        {{"(base 'Test')"}, false, "", false},
        {{"(file == 'Test Pattern/Fifths/02 Tone A3.wav')"}, false, "1/2", false},
        {{"(Date == '')"}, false, "1/1 1/2 2/1", false},
        {{"(genre != 'Rock')"}, false, "1/1 1/2 2/1", false},
        {{"(any == 'Fifths')"}, false, "1/1 1/2", false},
        {{"(artist == 'x'"}, false, "')' expected", true},
        {{"(artist = 'x')"}, false, "'==' or '!=' expected", true},
        {{"(colour == 'x')"}, false, "Unknown filter type: colour", true},
        {{"(artist == x)"}, false, "Quoted string expected", true},
        {{"(title =~ '(')"}, false, "Invalid regular expression", true},
        {{"(artist == 'x') garbage"}, false, "Unparsed garbage after expression", true},
        {{"artist"}, false, "Incorrect number of filter arguments", true},
    };
    for (const auto& c : cases) {
        Filter f;
        size_t at = 0;
        std::string error;
        bool ok = f.parse(c.args, at, c.fold, error);
        std::string what = c.args[0];
        // A mismatch ends the whole test here, before a filter that failed to parse could be run
        // on songs.
        ASSERT_EQ(ok, !c.error) << what << ": " << error;
        if (c.error) {
            EXPECT_EQ(error, c.matches) << what;
            continue;
        }
        std::string got;
        // The order of the visit shows in the result, so the table lists its matches by album,
        // then track.
        lib.for_each_song([&](const Song& s) {
            if (!f.matches(s)) return;
            if (!got.empty()) got += ' ';
            got += std::to_string(s.album) + "/" + std::to_string(s.track);
        });
        EXPECT_EQ(got, c.matches) << what;
    }
}

}  // namespace

#include "mpd/commands.h"
#include "mpd/hooks.h"

namespace {

// A picture goes out in chunks of the client's binary limit; the last one
// is what is left, and an offset past the end is refused.
TEST(MpdBinary, APictureGoesOutInChunksOfTheBinaryLimit)
{
    // The length 10 is given because the literal holds a zero byte; without it the string would
    // stop after 5 bytes and the picture would be 95 bytes, not 100.
    Picture p{"image/png", std::string("\x89PNG\n\0\x01OK\n", 10) + std::string(90, 'x')};
    // At offset 96 only 100 - 96 = 4 bytes remain, fewer than the limit of 8. An offset equal to
    // the size is still valid and sends an empty chunk. The binary count marks where the data end,
    // as the bytes may hold newlines themselves.
    static const struct { size_t offset, limit; bool typed; std::string want; } cases[] = {
        {0, 8, true, "size: 100\ntype: image/png\nbinary: 8\n" + p.bytes.substr(0, 8) + "\n"},
        {96, 8, false, "size: 100\nbinary: 4\nxxxx\n"},
        {100, 8, false, "size: 100\nbinary: 0\n\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        write_picture(out, p, c.offset, c.limit, c.typed);
        EXPECT_EQ(out, c.want) << c.offset;
    }
    std::string out;
    // 101 is the first offset refused, one past the 100 accepted above.
    EXPECT_THROW(write_picture(out, p, 101, 8, false), CommandError);
}

}  // namespace
