// mevractl's queue and playlist verbs against the real server: what each
// prints, what the server's files hold afterwards, and the refusals.
#include <gtest/gtest.h>

#include <cstdio>

#include "ctl_runner.h"
#include "harness/server_root.h"
#include "harness/tones.h"

using namespace mevra_test;

namespace {

// Gives the tests a server with two catalogued albums: four tracks of 30 seconds and two of 45, so
// that a total shows which tracks were counted. No test here starts playback, so the queue changes
// through the commands alone and no WAV files or sound server are needed.
class QueueVerbs : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", 4, 30));
        server.write_file("Data/cd0002", tone_album("Other Artist", "Others", 2, 45));
        ASSERT_TRUE(server.start()) << server.failure();
        // Two plays in the history, oldest first (start-up archives the old one).
        server.write_file("history.hst",
                          "65A1B2C3 0001/02 Tone Artist                  - Tone 2                        [00:30]\n"
                          "65A1B2D0 0002/01 Other Artist                 - Tone 1                        [00:45]\n");
    }
    CtlResult ctl(std::vector<std::string> args) { return run_ctl(at(server.port(), std::move(args))); }

    // The queue as "album/track" words.  Asked of the server, which answers
    // only once an earlier edit has rewritten the file (its answer to the
    // edit comes before that).
    std::string queue_file()
    {
        // Stays empty for an empty queue; otherwise a space goes before each word but the first,
        // as in "2/2 1/1".
        std::string words;
        auto j = ctl({"--json", "queue"}).json();
        for (const auto& t : j["tracks"])
            words += (words.empty() ? "" : " ") + std::to_string(t["album"].get<int>()) + "/" +
                     std::to_string(t["track"].get<int>());
        return words;
    }
    ServerRoot server;
};

TEST_F(QueueVerbs, EditsReachTheQueueAndRefusalsExitWithOne)
{
    auto album = ctl({"add", "1"});
    ASSERT_EQ(album.status, 0) << album.err;
    EXPECT_EQ(album.out,
              "queued 0001/01 Tone Artist - Tone 1\nqueued 0001/02 Tone Artist - Tone 2\n"
              "queued 0001/03 Tone Artist - Tone 3\nqueued 0001/04 Tone Artist - Tone 4\n");
    ASSERT_EQ(ctl({"add", "2", "2"}).status, 0);
    EXPECT_EQ(queue_file(), "1/1 1/2 1/3 1/4 2/2");

    // Each row starts from the queue the row before it left, so a row added or moved changes what
    // the later ones must expect. For up, down and del one number is a position and two are album
    // and track: "up 5" moves 2/2, the fifth, ahead of 1/4, while "down 1 2" moves track 2 of
    // album 1 behind 1/3. For add one number is an album. The clear row expects the first two
    // entries to stay.
    struct {
        std::vector<std::string> args;
        int status;
        const char* queue;  // afterwards
    } steps[] = {
        {{"up", "5"}, 0, "1/1 1/2 1/3 2/2 1/4"},          // by position
        {{"down", "1", "2"}, 0, "1/1 1/3 1/2 2/2 1/4"},   // by album and track
        {{"next", "2", "2"}, 0, "2/2 1/1 1/3 1/2 1/4"},   // the DJ is stopped: it goes first
        {{"up", "1"}, 1, "2/2 1/1 1/3 1/2 1/4"},          // the first cannot go up
        {{"down", "1", "4"}, 1, "2/2 1/1 1/3 1/2 1/4"},   // nor the last down
        {{"del", "2", "1"}, 1, "2/2 1/1 1/3 1/2 1/4"},    // not queued
        {{"del", "3"}, 0, "2/2 1/1 1/2 1/4"},
        {{"add", "1", "1"}, 1, "2/2 1/1 1/2 1/4"},        // already second: nothing moves
        {{"clear"}, 0, "2/2 1/1"},
        {{"del", "9"}, 1, "2/2 1/1"},                     // no such position
    };
    for (const auto& s : steps) {
        auto r = ctl(s.args);
        EXPECT_EQ(r.status, s.status) << s.args[0] << ": " << r.out << r.err;
        if (s.status == 1) {
            EXPECT_NE(r.err.find("mevractl: "), std::string::npos) << r.err;
        }
        // Compared after refusals too, so a command that reports failure but still moves something
        // is caught.
        EXPECT_EQ(queue_file(), s.queue) << s.args[0];
    }
}

TEST_F(QueueVerbs, QueueShowsPositionsTitlesDurationsAndTheTotal)
{
    ASSERT_EQ(ctl({"add", "2"}).status, 0);
    ASSERT_EQ(ctl({"add", "1", "3"}).status, 0);
    auto text = ctl({"queue"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The whole text is compared, so column widths count: "Tone Artist" is one letter shorter than
    // "Other Artist" and gets an extra space. The total is 45 + 45 + 30 = 120 seconds, shown as
    // 2:00.
    EXPECT_EQ(text.out,
              "1  0002/01  Other Artist  Tone 1  0:45\n"
              "2  0002/02  Other Artist  Tone 2  0:45\n"
              "3  0001/03  Tone Artist   Tone 3  0:30\n"
              "3 tracks, 2:00\n");
    auto j = ctl({"--json", "queue"}).json();
    EXPECT_EQ(j["length"], 3);
    EXPECT_EQ(j["total_seconds"], 120);
    EXPECT_EQ(j["tracks"][2]["position"], 3);
    EXPECT_EQ(j["tracks"][2]["artist"], "Tone Artist");

    auto shuffled = ctl({"--json", "shuffle"});
    EXPECT_EQ(shuffled.status, 0) << shuffled.err;
    std::string after = queue_file();
    // The new order cannot be foretold, and may even be the old one, so the test asks just that no
    // track was lost.
    for (const char* t : {"2/1", "2/2", "1/3"}) EXPECT_NE(after.find(t), std::string::npos) << after;
}

TEST_F(QueueVerbs, HistoryShowsTheLastPlays)
{
    // A count of 1 has to give the latest play, the last line of the file, and not the first.
    auto r = ctl({"--json", "history", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = r.json();
    ASSERT_EQ(j["history"].size(), 1u);
    EXPECT_EQ(j["history"][0]["album"], 2);
    EXPECT_EQ(j["history"][0]["artist"], "Other Artist");
    EXPECT_EQ(j["history"][0]["title"], "Tone 1");
    // The file holds the stamp as hexadecimal digits; JSON gives it as a number.
    EXPECT_EQ(j["history"][0]["played"], 0x65A1B2D0);
    auto all = ctl({"history"});
    EXPECT_NE(all.out.find("0001/02  Tone Artist   Tone 2  0:30"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("0002/01  Other Artist  Tone 1  0:45"), std::string::npos) << all.out;
}

TEST_F(QueueVerbs, NamedPlaylistsAreMadeShownSavedAppendedAndDeleted)
{
    // No file called evening exists yet: the first add has to create the playlist.
    ASSERT_EQ(ctl({"playlist", "evening", "add", "2", "1"}).status, 0);
    ASSERT_EQ(ctl({"playlist", "evening", "add", "1", "4"}).status, 0);
    auto again = ctl({"playlist", "evening", "add", "2", "1"});
    EXPECT_EQ(again.status, 1) << "a playlist holds a track once: " << again.err;
    auto shown = ctl({"playlist", "evening"});
    EXPECT_EQ(shown.out, "1  0002/01  Other Artist  Tone 1  0:45\n2  0001/04  Tone Artist   Tone 4  0:30\n"
                         "2 tracks, 1:15\n");

    ASSERT_EQ(ctl({"add", "1", "1"}).status, 0);
    ASSERT_EQ(ctl({"playlist", "evening", "append"}).status, 0);
    // The queue held 1/1, and the playlist's two tracks follow it in their own order. Saving this
    // queue as night gives the length of 3 checked below.
    EXPECT_EQ(queue_file(), "1/1 2/1 1/4");
    auto saved = ctl({"playlist", "night", "save"});
    EXPECT_EQ(saved.status, 0) << saved.err;
    auto listed = ctl({"--json", "playlists"}).json();
    // Two and not three: the queue's own file, current.lst, is in the same directory but is not
    // listed.
    ASSERT_EQ(listed["playlists"].size(), 2u);
    EXPECT_EQ(listed["playlists"][0]["name"], "evening");
    EXPECT_EQ(listed["playlists"][1]["name"], "night");
    EXPECT_EQ(listed["playlists"][1]["length"], 3);

    EXPECT_EQ(ctl({"playlist", "evening", "delete"}).status, 0);
    EXPECT_FALSE(server.exists("PlayLists/evening"));
    // Deleting a playlist that is gone exits with 1, as other refusals do; naming the queue's file
    // exits with 2, the status for a command that is wrong in itself.
    auto missing = ctl({"playlist", "evening", "delete"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("there is no playlist evening"), std::string::npos) << missing.err;
    EXPECT_EQ(ctl({"playlist", "current.lst", "delete"}).status, 2) << "the queue is not a named playlist";
}

}  // namespace
