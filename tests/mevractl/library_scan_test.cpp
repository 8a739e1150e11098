// Which folders of a library tree become albums, and in what order: disc
// folders told from other names, names ordered as people number them, a
// tree's odd corners (hidden folders, a link back up, a disc folder's own
// subfolder).
#include <gtest/gtest.h>

#include <unistd.h>

#include "harness/work_dir.h"
#include "mevractl/library_scan.h"

namespace {

// Zero stands for "not a disc folder". The number may be followed by a separate remark, as in
// "Disc 2 - Live", but not directly by a letter, as in "CD1a", and 99 is accepted where 100 is
// not.
TEST(LibraryScan, DiscFoldersAreToldByTheirNames)
{
    static const struct {
        const char* name;
        int disc;
    } cases[] = {
        {"CD1", 1},          {"cd 2", 2},     {"Disc 02", 2},      {"disk_3", 3},  {"DISC-4", 4},
        {"Disc 2 - Live", 2}, {"CD2 (Bonus)", 2}, {"cd.7", 7},     {"Disc 99", 99},
        {"CDs", 0},          {"Discography", 0}, {"cd", 0},        {"Disc", 0},    {"Disc 100", 0},
        {"CD1a", 0},         {"The CD1", 0},  {"Compact Disc 1", 0}, {"", 0},
    };
    for (const auto& k : cases) EXPECT_EQ(disc_folder_number(k.name), k.disc) << k.name;
}

TEST(LibraryScan, NamesAreOrderedAsPeopleNumberThem)
{
    // Digits compare by value, so 9 comes before 10, and a name comes before a longer one that it
    // begins. Letters keep their character codes, which puts "B" before "a".
    static const struct {
        const char *a, *b;
        bool less;
    } cases[] = {
        {"2 x", "10 x", true}, {"10 x", "2 x", false}, {"a", "b", true}, {"Track 9", "Track 10", true},
        {"01", "1", false},    {"x", "x", false},      {"x", "x1", true}, {"B", "a", true},
    };
    for (const auto& k : cases) EXPECT_EQ(natural_less(k.a, k.b), k.less) << k.a << " < " << k.b;
    for (const char* audio : {"a.flac", "b.MP3", "c.Opus", "d.ogg", "e.wav", "f.aiff", "g.m4a"})
        EXPECT_TRUE(audio_file_name(audio)) << audio;
    // An extension alone is no audio file, with its dot or without it.
    for (const char* other : {"cover.jpg", "album.cue", "rip.log", "flac", ".flac", "notes"})
        EXPECT_FALSE(audio_file_name(other)) << other;
}

class LibraryTree : public mevra_test::WorkDir {
protected:
    // The path needs a folder part: without a slash, dir would be the whole name and mkdir would
    // make a folder in the file's place. It also goes to the shell in single quotes, so it must
    // not contain one. A failed assertion here ends only this helper, not the test that called it.
    void file(const std::string& rel)
    {
        std::string dir = rel.substr(0, rel.find_last_of('/'));
        ASSERT_EQ(system(("mkdir -p '" + dir + "' && touch '" + rel + "'").c_str()), 0);
    }
};

TEST_F(LibraryTree, EveryFolderOfAudioIsAnAlbumInNaturalOrder)
{
    file("lib/10 Later/1.flac");
    file("lib/2 Earlier/b.flac");
    file("lib/2 Earlier/a.flac");
    file("lib/2 Earlier/cover.jpg");
    file("lib/Box/Disc 2/1.mp3");
    file("lib/Box/Disc 10/1.mp3");
    file("lib/Box/CD1/1.mp3");
    file("lib/Box/CD1/Extras/x.mp3");  // a folder inside a disc is an album of its own
    file("lib/Box/booklet.flac");      // a folder's own files come before its discs'
    file("lib/.hidden/1.flac");
    file("lib/Empty/readme.txt");
    // The target is taken from the link's own folder, so it leads to lib; a scan that followed it
    // blindly would meet the same albums again.
    ASSERT_EQ(symlink("..", "lib/10 Later/up"), 0);  // a link back up is read once

    std::vector<std::string> unreadable;
    // The root is given with a trailing slash, yet the paths expected below have a single one.
    auto albums = scan_library("lib/", unreadable);
    EXPECT_TRUE(unreadable.empty());
    std::vector<std::string> labels;
    for (const auto& a : albums) labels.push_back(a.label);
    // The hidden folder and the one without audio are missing, and the disc folders are merged
    // into Box instead of being listed.
    EXPECT_EQ(labels, (std::vector<std::string>{"2 Earlier", "10 Later", "Box", "Box/CD1/Extras"}));
    ASSERT_EQ(albums.size(), 4u);
    EXPECT_EQ(albums[0].files.size(), 2u);
    EXPECT_EQ(albums[0].files[0].path, "lib/2 Earlier/a.flac");
    // Four files on discs 0, 1, 2 and 10, in that order; plain text order would put "Disc 10"
    // before "Disc 2".
    const auto& box = albums[2].files;
    ASSERT_EQ(box.size(), 4u);
    EXPECT_EQ(box[0].path, "lib/Box/booklet.flac");
    EXPECT_EQ(box[0].folder_disc, 0);
    EXPECT_EQ(box[1].path, "lib/Box/CD1/1.mp3");
    EXPECT_EQ(box[2].folder_disc, 2);
    EXPECT_EQ(box[3].path, "lib/Box/Disc 10/1.mp3");
    EXPECT_EQ(box[3].folder_disc, 10);
}

TEST_F(LibraryTree, AFolderOfAudioGivenItselfIsOneAlbum)
{
    file("Some Band - Some Album/01.flac");
    std::vector<std::string> unreadable;
    auto albums = scan_library("Some Band - Some Album", unreadable);
    ASSERT_EQ(albums.size(), 1u);
    // There is no path below the root to use as a label, so it is a dot, while dir keeps the name
    // as it was given.
    EXPECT_EQ(albums[0].label, ".");
    EXPECT_EQ(albums[0].dir, "Some Band - Some Album");
}

}  // namespace
