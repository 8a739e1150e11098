// mevractl import of a whole library tree against the real server: a
// generated library of FLAC, MP3 and Opus albums with their tags and covers
// (nested albums, two discs, a compilation, a broken file) becomes exactly
// the albums its tags say, in order; a second import passes it all over,
// --again makes it anew, and album N delete takes an album's files and
// cover with it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ctl_runner.h"
#include "harness/server_root.h"
#include "harness/tones.h"
#include "library_maker.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

std::string entry(const std::string& artist, const std::string& title, const std::string& duration, int online)
{
    return artist + "\n" + title + "\n" + duration + " - 00000000 " + std::to_string(online) + " 00000000 0\n";
}

class LibraryImport : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", 2, 1));
        ASSERT_TRUE(server.start()) << server.failure();
        lib = server.path("lib");
        // Tagged out of their names' order, the cover on the last of them.
        folder("Rock/Band One - First Light");
        track("Rock/Band One - First Light/x.flac", AudioFormat::flac, 2, {"Two", "Band One", "", "First Light", 2, 0, 1999});
        track("Rock/Band One - First Light/y.flac", AudioFormat::flac, 3, {"Three", "Band One", "", "First Light", 3, 0, 1999},
              png);
        track("Rock/Band One - First Light/z.flac", AudioFormat::flac, 1, {"One", "Band One", "", "First Light", 1, 0, 1999});
        // An untagged album inside another album's folder.
        folder("Rock/Band One - First Light/Bonus");
        ASSERT_TRUE(make_audio(lib + "/Rock/Band One - First Light/Bonus/01 - Extra_Bit.wav", AudioFormat::wav, 1));
        // Two discs whose folder names sort the other way round, MP3 with
        // ID3v2; the second disc's first track holds a cover, which comes
        // before the file beside them.
        folder("Double/CD2");
        folder("Double/cd1");
        for (int disc : {1, 2})
            for (int t : {1, 2}) {
                std::string name = std::string(disc == 1 ? "Double/cd1/" : "Double/CD2/") + std::to_string(t) + ".mp3";
                std::string title = std::string("Live ") + (disc == 1 ? "A" : "B") + std::to_string(t);
                track(name, AudioFormat::mp3, 1, {title, "The Doubles", "", "Double Live", t, disc, 0},
                      disc == 2 && t == 1 ? mp3_cover : "");
            }
        server.write_file("lib/Double/cover.jpg", jpeg);
        // A compilation: the album artist names the album, each track keeps its own.
        folder("Mix");
        track("Mix/1.flac", AudioFormat::flac, 1, {"Sun", "Alice", "DJ Mix", "Summer Mix", 1, 0, 0});
        track("Mix/2.flac", AudioFormat::flac, 1, {"Sea", "Bob", "DJ Mix", "Summer Mix", 2, 0, 0});
        // A cover named so that is no picture, and one in capitals that is.
        server.write_file("lib/Mix/cover.jpg", "not a picture at all");
        server.write_file("lib/Mix/FRONT.PNG", mix_cover);
        // Opus at 48 kHz, and a file whose header is broken.
        folder("Opus Single");
        ASSERT_TRUE(make_audio(lib + "/Opus Single/Night.opus", AudioFormat::opus, 1, 440, 48000));
        ASSERT_TRUE(tag_file(lib + "/Opus Single/Night.opus", {"Night", "Owl", "", "Night Songs", 1, 0, 0}));
        server.write_file("lib/Opus Single/broken.flac", "fLaC but nothing after it that a decoder reads");
        server.write_file("lib/Opus Single/notes.txt", "not audio, and not named so");
    }
    void folder(const std::string& rel) { ASSERT_EQ(system(("mkdir -p '" + lib + "/" + rel + "'").c_str()), 0); }
    void track(const std::string& rel, AudioFormat format, double seconds, const TrackTags& tags,
               const std::string& cover = "")
    {
        ASSERT_TRUE(make_audio(lib + "/" + rel, format, seconds)) << rel;
        ASSERT_TRUE(tag_file(lib + "/" + rel, tags, cover)) << rel;
    }
    CtlResult import(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"--root", server.root(), "--json", "import", lib};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_ctl(args);
    }
    // The albums made from the library when it is imported after album 1
    // (and after base more when it is imported again).
    void expect_library_albums(int base)
    {
        auto n = [&](int k) {
            char name[32];
            snprintf(name, sizeof name, "Data/cd%04d", base + k);
            return std::string(name);
        };
        EXPECT_EQ(server.read_file(n(2)), entry("The Doubles", "Double Live", "00:04", 0) +
                                              entry("The Doubles", "Live A1", "00:01", 1) +
                                              entry("The Doubles", "Live A2", "00:01", 1) +
                                              entry("The Doubles", "Live B1", "00:01", 1) +
                                              entry("The Doubles", "Live B2", "00:01", 1));
        EXPECT_EQ(server.read_file(n(3)), entry("DJ Mix", "Summer Mix", "00:02", 0) + entry("Alice", "Sun", "00:01", 1) +
                                              entry("Bob", "Sea", "00:01", 1));
        EXPECT_EQ(server.read_file(n(4)), entry("Owl", "Night Songs", "00:01", 0) + entry("Owl", "Night", "00:01", 1));
        EXPECT_EQ(server.read_file(n(5)), entry("Band One", "First Light", "00:06", 0) +
                                              entry("Band One", "One", "00:01", 1) +
                                              entry("Band One", "Two", "00:02", 1) +
                                              entry("Band One", "Three", "00:03", 1));
        EXPECT_EQ(server.read_file(n(6)),
                  entry("Unknown Artist", "Bonus", "00:01", 0) + entry("Unknown Artist", "Extra Bit", "00:01", 1));
    }
    std::string media(int album, int track)
    {
        char name[32];
        snprintf(name, sizeof name, "Media/%04d_%02d.wav", album, track);
        return name;
    }
    std::string art(int album)
    {
        char name[32];
        snprintf(name, sizeof name, "Data/Art/%04d", album);
        return name;
    }

    ServerRoot server;
    std::string lib;
    std::string png = fake_png(1, 30000), jpeg = fake_jpeg(2, 5000), mix_cover = fake_png(3, 800),
                mp3_cover = fake_jpeg(4, 70000);
};

TEST_F(LibraryImport, MakesWhatTheTagsSayInOrderWithCovers)
{
    Client other = server.client();
    auto r = import();
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    auto j = r.json();
    ASSERT_EQ(j["albums"].size(), 5u) << j.dump();
    EXPECT_EQ(j["albums"][0]["folder"], "Double");
    EXPECT_EQ(j["albums"][3]["folder"], "Rock/Band One - First Light");
    EXPECT_EQ(j["albums"][3]["year"], 1999);
    EXPECT_EQ(j["albums"][4]["folder"], "Rock/Band One - First Light/Bonus");
    ASSERT_EQ(j["skipped"].size(), 1u) << j.dump();
    EXPECT_EQ(j["skipped"][0]["file"], lib + "/Opus Single/broken.flac");
    expect_library_albums(0);

    // The tracks in the album's order: their lengths are the tags' order.
    for (int t = 1; t <= 3; ++t) EXPECT_EQ(server.read_file(media(5, t)).size(), 44u + 44100u * 4 * t) << t;
    EXPECT_EQ(server.read_file(media(2, 1)).substr(0, 4), "RIFF");
    EXPECT_TRUE(server.exists(media(2, 4)));
    EXPECT_FALSE(server.exists(media(2, 5)));
    std::string opus = server.read_file(media(4, 1));
    EXPECT_NEAR(static_cast<double>(opus.size() - 44) / 4 / 44100, 1.0, 0.05) << "resampled from 48 kHz";
    for (const auto& name : server.list_dir("Media")) EXPECT_NE(name[0], '.') << "a conversion left behind: " << name;

    // The covers: the embedded one, the folder's files, none.
    EXPECT_EQ(server.read_file(art(5)), png);
    EXPECT_EQ(server.read_file(art(2)), mp3_cover);
    EXPECT_EQ(server.read_file(art(3)), mix_cover);
    for (int n : {4, 6}) EXPECT_FALSE(server.exists(art(n))) << n;
    // Every client heard of the albums and of their covers.
    auto cover_news = other.wait_for(ART_WRITTEN);
    ASSERT_TRUE(cover_news);
    EXPECT_EQ(cover_news->p2, 2);
    EXPECT_EQ(cover_news->p3, 1);
}

TEST_F(LibraryImport, ASecondImportPassesEverythingOverAndAgainMakesItAnew)
{
    ASSERT_EQ(import().status, 0);
    auto second = import();
    ASSERT_EQ(second.status, 0) << second.err;
    auto j = second.json();
    EXPECT_EQ(j["albums"].size(), 0u);
    ASSERT_EQ(j["passed_over"].size(), 5u);
    EXPECT_EQ(j["passed_over"][0]["album"], 2);
    EXPECT_EQ(j["passed_over"][4]["album"], 6);
    EXPECT_FALSE(server.exists("Data/cd0007"));

    auto text = run_ctl({"--root", server.root(), "import", lib});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("made 0 albums, passed over 5 already in the catalogue, skipped 1 file"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("passed over Mix: already album 0003 DJ Mix - Summer Mix"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("skipped " + lib + "/Opus Single/broken.flac: "), std::string::npos) << text.out;

    auto again = import({"--again"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.json()["albums"].size(), 5u);
    expect_library_albums(5);
    EXPECT_EQ(server.read_file(art(10)), png);
}

TEST_F(LibraryImport, DryRunListsThePlanAndMakesNothing)
{
    auto r = import({"--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = r.json();
    ASSERT_EQ(j["would_make"].size(), 5u);
    auto& first_light = j["would_make"][3];
    EXPECT_EQ(first_light["artist"], "Band One");
    ASSERT_EQ(first_light["track_list"].size(), 3u);
    EXPECT_EQ(first_light["track_list"][0]["title"], "One");
    EXPECT_EQ(first_light["track_list"][0]["file"], lib + "/Rock/Band One - First Light/z.flac");
    auto& doubles = j["would_make"][0]["track_list"];
    ASSERT_EQ(doubles.size(), 4u);
    EXPECT_EQ(doubles[2]["disc"], 2);
    EXPECT_EQ(doubles[2]["title"], "Live B1");
    EXPECT_FALSE(server.exists("Data/cd0002"));
    EXPECT_TRUE(server.list_dir("Media").empty());
}

TEST_F(LibraryImport, DeletingAnAlbumTakesItsTracksAndCoverUnlessItIsQueued)
{
    ASSERT_EQ(import().status, 0);
    Client other = server.client();
    ASSERT_TRUE(other.send(PLIST_ADD, 0, 5, 2, "current.lst"));
    ASSERT_TRUE(other.wait_for(PLIST_ADD));

    auto refused = run_ctl(at(server.port(), {"album", "5", "delete"}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("album 0005 is in use: its track 2 is queued (--force deletes it all the same)"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(server.exists("Data/cd0005"));

    auto forced = run_ctl(at(server.port(), {"album", "5", "delete", "--force"}));
    ASSERT_EQ(forced.status, 0) << forced.err;
    auto gone = other.wait_for(ALBUM_DELETED);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->p2, 5);
    EXPECT_FALSE(server.exists("Data/cd0005"));
    for (int t = 1; t <= 3; ++t) EXPECT_FALSE(server.exists(media(5, t))) << t;
    EXPECT_FALSE(server.exists(art(5)));

    // An album nothing refers to goes at once; one that is not there is refused.
    ASSERT_EQ(run_ctl(at(server.port(), {"album", "2", "delete"})).status, 0);
    EXPECT_FALSE(server.exists(art(2)));
    EXPECT_FALSE(server.exists(media(2, 1)));
    EXPECT_TRUE(server.exists("Data/cd0003")) << "only the album named goes";
    EXPECT_EQ(run_ctl(at(server.port(), {"album", "2", "delete"})).status, 1);
}

TEST_F(LibraryImport, RefusesAnImportThatWouldPassTheCatalogueLimit)
{
    // A catalogue three albums short of full, with a free number below the last.
    server.stop();
    std::string one = tone_album("Filler", "Filler", 1, 1);
    for (int n = 2; n <= 3000; ++n)
        if (n != 1500 && n != 2999 && n != 3000) {
            char name[32];
            snprintf(name, sizeof name, "Data/cd%04d", n);
            server.write_file(name, one);
        }
    ASSERT_TRUE(server.start()) << server.failure();
    auto r = import();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("has room for 3 more, but this import would make 5: nothing was imported"), std::string::npos)
        << r.err;
    EXPECT_FALSE(server.exists("Data/cd1500"));
    EXPECT_FALSE(server.exists("Data/cd3000"));
    EXPECT_TRUE(server.list_dir("Media").empty()) << "nothing converted";
}

}  // namespace
