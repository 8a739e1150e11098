// What an album folder's files become before anything is converted: the
// order of discs and tracks, the album's artist and title from tags, folder
// names or both, and the titles of untagged files.
#include <gtest/gtest.h>

#include "mevractl/album_plan.h"

namespace {

// A folder_disc of 0 means the file is in no disc folder; empty tags mean an untagged file.
struct File {
    const char* name;
    int folder_disc;
    FileTags tags;
};

// Runs plan_album on files that exist only as names and tags; nothing is read from disk. The order
// of files is the folder's order, and an empty artist or title means that none was given on the
// command line.
PlannedAlbum plan(const char* dir, const std::vector<File>& files, const std::string& artist = "",
                  const std::string& title = "")
{
    AlbumFolder folder{dir, "x", {}};
    std::vector<SourceTrack> tracks;
    for (const auto& f : files) {
        SourceTrack t;
        t.audio.path = std::string(dir) + "/" + f.name;
        t.tags = f.tags;
        t.folder_disc = f.folder_disc;
        tracks.push_back(t);
    }
    return plan_album(folder, tracks, artist, title);
}

// The titles in planned order, which lets a test check sorting with a single comparison.
std::vector<std::string> titles(const PlannedAlbum& a)
{
    std::vector<std::string> out;
    for (const auto& t : a.tracks) out.push_back(t.title);
    return out;
}

// Artist and album default to one shared value, so tests about order need only give titles and
// numbers. A track or disc of 0 stands for a tag that is absent.
FileTags tagged(const char* title, int track, int disc = 0, const char* artist = "A", const char* album = "Al")
{
    FileTags t;
    t.title = title;
    t.track = track;
    t.disc = disc;
    t.artist = artist;
    t.album = album;
    return t;
}

// The titles spell the expected place, disc before track, while the files are handed over in
// another order.
TEST(AlbumPlan, TracksGoByDiscThenByTheirNumbers)
{
    // One folder holding two discs by their tags.
    auto flat = plan("/m/Flat", {{"a", 0, tagged("2-1", 1, 2)}, {"b", 0, tagged("1-2", 2, 1)},
                                 {"c", 0, tagged("1-1", 1, 1)}, {"d", 0, tagged("2-2", 2, 2)}});
    EXPECT_EQ(titles(flat), (std::vector<std::string>{"1-1", "1-2", "2-1", "2-2"}));
    // A disc folder's number counts over a disc tag that says otherwise.
    auto folders = plan("/m/Box", {{"a", 1, tagged("one", 1, 2)}, {"b", 2, tagged("two", 1, 1)}});
    EXPECT_EQ(titles(folders), (std::vector<std::string>{"one", "two"}));
    // The planned track carries the folder's number 2 as well, not the 1 of its tag.
    EXPECT_EQ(folders.tracks[1].disc, 2);
    // One file without a number: the folder's order for that disc.
    auto partly = plan("/m/P", {{"a", 0, tagged("x", 3)}, {"b", 0, tagged("y", 0)}, {"c", 0, tagged("z", 1)}});
    // By number z would come before x; y having none sets the numbers of x and z aside too.
    EXPECT_EQ(titles(partly), (std::vector<std::string>{"x", "y", "z"}));
}

// Artist and title are settled separately: where the albums differ, the shared artist still comes
// from the tags while the title comes from the folder.
TEST(AlbumPlan, TheAlbumIsNamedByTagsThenByItsFolder)
{
    static const struct {
        const char* what;
        const char* dir;
        std::vector<File> files;
        std::string artist_arg, title_arg;
        std::string artist, title;
    } cases[] = {
        {"the artist every track shares", "/m/f", {{"1", 0, tagged("s", 1, 0, "Band", "LP")}, {"2", 0, tagged("t", 2, 0, "Band", "LP")}},
         "", "", "Band", "LP"},
        {"an album artist over the tracks'", "/m/f",
         {{"1", 0, [] { auto t = tagged("s", 1, 0, "Alice", "Mix"); t.album_artist = "DJ"; return t; }()},
          {"2", 0, tagged("t", 2, 0, "Bob", "Mix")}},
         "", "", "DJ", "Mix"},
        {"tracks by several without an album artist", "/m/f",
         {{"1", 0, tagged("s", 1, 0, "Alice", "Mix")}, {"2", 0, tagged("t", 2, 0, "Bob", "Mix")}}, "", "",
         "Various Artists", "Mix"},
        {"no tags: the folder's name", "/m/Some Band - Some Album", {{"01 - First_Song.wav", 0, {}}}, "", "",
         "Some Band", "Some Album"},
        {"no tags and a plain folder name", "/m/Tapes", {{"side a.wav", 0, {}}}, "", "", "Unknown Artist", "Tapes"},
        {"albums that differ: the folder's", "/m/Singles", {{"1", 0, tagged("s", 1, 0, "A", "One")}, {"2", 0, tagged("t", 2, 0, "A", "Two")}},
         "", "", "A", "Singles"},
        {"the command line over everything", "/m/f", {{"1", 0, tagged("s", 1, 0, "Band", "LP")}}, "Other", "Name",
         "Other", "Name"},
    };
    // The trace puts the case's description into a failure's message, since every case fails on
    // the same two lines.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto a = plan(k.dir, k.files, k.artist_arg, k.title_arg);
        EXPECT_EQ(a.artist, k.artist);
        EXPECT_EQ(a.title, k.title);
    }
}

TEST(AlbumPlan, UntaggedTracksAreNamedAfterTheirFiles)
{
    auto a = plan("/m/X - Y", {{"01 - First_Song.flac", 0, {}}, {"02.flac", 0, {}}, {"Intro.wav", 0, {}}});
    // A leading number with its dash is dropped and underscores become spaces; 02 has nothing
    // after its number, so the number stays as the title.
    EXPECT_EQ(titles(a), (std::vector<std::string>{"First Song", "02", "Intro"}));
    EXPECT_EQ(a.tracks[0].artist, "X") << "the album's artist for a track without one";
    // Tag text that would break the album file's lines, or is too long for it.
    FileTags t = tagged("line\none", 1);
    // Four bytes over the 66 that the expected artist below keeps.
    t.artist = std::string(70, 'a');
    auto b = plan("/m/Z", {{"1", 0, t}});
    EXPECT_EQ(b.tracks[0].title, "line one");
    EXPECT_EQ(b.tracks[0].artist, std::string(66, 'a'));
    // The two-byte character makes 67 bytes. A cut at 66 would fall inside it, so the whole
    // character goes and 65 bytes remain.
    EXPECT_EQ(field_text(std::string(65, 'x') + "\xc3\xa9"), std::string(65, 'x')) << "never half a character";
}

}  // namespace
