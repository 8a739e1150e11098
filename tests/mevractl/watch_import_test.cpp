// mevractl watch and import against the real server: a change made by
// another client shows as a line as it happens, and a folder of generated
// FLAC and WAV files becomes an album every client hears of.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include "ctl_runner.h"
#include "harness/server_root.h"
#include "harness/tones.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

TEST(Watch, SeesAQueueChangeMadeByAnotherClient)
{
    ServerRoot server;
    server.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", 3, 30));
    ASSERT_TRUE(server.start()) << server.failure();
    CtlProcess text, json;
    ASSERT_TRUE(text.start(at(server.port(), {"watch"})));
    ASSERT_TRUE(json.start(at(server.port(), {"--json", "watch"})));
    Client other = server.client();
    // The watchers are ready once they print the changes of a playlist
    // that another client keeps editing.
    bool text_ready = false, json_ready = false;
    std::string line;
    for (int attempt = 0; attempt < 50 && !(text_ready && json_ready); ++attempt) {
        ASSERT_TRUE(other.send(attempt % 2 ? PLIST_DELETE : PLIST_ADD, 0, 1, 1, "probe"));
        ASSERT_TRUE(other.wait_for(attempt % 2 ? PLIST_DELETE : PLIST_ADD));
        while (!text_ready && text.read_line(line, 100)) text_ready = line.find("playlist probe") != std::string::npos;
        while (!json_ready && json.read_line(line, 100)) json_ready = line.find("\"playlist\"") != std::string::npos;
    }
    ASSERT_TRUE(text_ready && json_ready) << text.err() << json.err();

    ASSERT_TRUE(other.send(PLIST_ADD, 0, 1, 2, "current.lst"));
    ASSERT_TRUE(other.wait_for(PLIST_ADD));
    // The queue's announcement, past any late line about the probe.
    auto next_queue_line = [&](CtlProcess& p) {
        std::string l;
        while (p.read_line(l))
            if (l.find("probe") == std::string::npos) return l;
        return std::string();
    };
    line = next_queue_line(text);
    EXPECT_NE(line.find("queue: 1 track, first 0001/02 Tone Artist - Tone 2"), std::string::npos) << line;
    line = next_queue_line(json);
    ASSERT_FALSE(line.empty()) << json.err();
    auto event = nlohmann::json::parse(line);
    EXPECT_EQ(event["event"], "queue");
    EXPECT_EQ(event["code"], "PLIST_UPDATE");
    EXPECT_EQ(event["count"], 1);
    EXPECT_EQ(event["album"], 1);
    EXPECT_EQ(event["track"], 2);
    EXPECT_EQ(text.interrupt(), 0) << "Ctrl-C ends watching normally";
    EXPECT_EQ(json.interrupt(), 0);
}

TEST(Watch, EndsWithThreeWhenTheServerGoes)
{
    ServerRoot server;
    ASSERT_TRUE(server.start()) << server.failure();
    CtlProcess watch;
    ASSERT_TRUE(watch.start(at(server.port(), {"watch"})));
    Client probe = server.client();
    server.stop();
    EXPECT_EQ(watch.wait(), 3) << watch.err();
}

class Import : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", 2, 1));
        ASSERT_TRUE(server.start()) << server.failure();
        folder = server.path("incoming/The Band - First Light");
        ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
        // A 48 kHz mono FLAC with tags, a WAV named after its track, and a
        // file that is not audio.
        sox("-n -r 48000 -c 1 -b 16 --comment 'TITLE=Morning Tune' '" + folder + "/01.flac' synth 2.2 sine 440");
        sox("-n -r 44100 -c 2 -b 16 '" + folder + "/02 - Evening_Song.wav' synth 1 sine 660");
        server.write_file("incoming/The Band - First Light/cover.txt", "not audio");
    }
    void sox(const std::string& args)
    {
        ASSERT_EQ(system(("sox -q " + args).c_str()), 0) << args;
    }
    ServerRoot server;
    std::string folder;
};

TEST_F(Import, AFolderBecomesTheNextAlbumWithItsTracksOnline)
{
    Client other = server.client();
    auto r = run_ctl({"--root", server.root(), "--json", "import", folder});
    ASSERT_EQ(r.status, 0) << r.err;
    auto all = r.json();
    EXPECT_TRUE(all["skipped"].empty()) << "a file not named as audio is no file skipped: " << all.dump();
    ASSERT_EQ(all["albums"].size(), 1u) << all.dump();
    auto j = all["albums"][0];
    EXPECT_EQ(j["number"], 2) << "the next free number";
    EXPECT_EQ(j["artist"], "The Band");
    EXPECT_EQ(j["title"], "First Light");

    auto written = other.wait_for(ALBUM_WRITTEN);
    ASSERT_TRUE(written) << "every client hears of the new album";
    EXPECT_EQ(written->p2, 2);
    EXPECT_EQ(server.read_file("Data/cd0002"),
              "The Band\nFirst Light\n00:03 - 00000000 0 00000000 0\n"
              "The Band\nMorning Tune\n00:02 - 00000000 1 00000000 0\n"
              "The Band\nEvening Song\n00:01 - 00000000 1 00000000 0\n");

    // The server's own track format: a 44-byte header, 44.1 kHz 16-bit
    // stereo, the resampled FLAC as long as it was.
    std::string wav = server.read_file("Media/0002_01.wav");
    ASSERT_GE(wav.size(), 44u);
    uint32_t rate, data;
    uint16_t channels, bits;
    memcpy(&channels, wav.data() + 22, 2);
    memcpy(&rate, wav.data() + 24, 4);
    memcpy(&bits, wav.data() + 34, 2);
    memcpy(&data, wav.data() + 40, 4);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(data, wav.size() - 44);
    EXPECT_NEAR(static_cast<double>(data) / 4 / 44100, 2.2, 0.01);
    EXPECT_EQ(server.read_file("Media/0002_02.wav").size(), 44u + 44100 * 4);
}

TEST_F(Import, SaysSoWhenMediaIsNotReachable)
{
    // A root whose mevra.cfg names the server but which holds no Media,
    // as on a machine that does not share it.
    ServerRoot elsewhere;
    elsewhere.set("MASTER_PORT", std::to_string(server.port()));
    elsewhere.set("MASTER_ROOT", elsewhere.root());
    elsewhere.write_config();
    ASSERT_EQ(rmdir(elsewhere.path("Media").c_str()), 0);
    auto r = run_ctl({"--root", elsewhere.root(), "import", folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the server's Media directory is not reachable"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(elsewhere.path("Media")), std::string::npos) << r.err;
    auto no_root = run_ctl(at(server.port(), {"import", folder}));
    EXPECT_EQ(no_root.status, 2);
    EXPECT_NE(no_root.err.find("--root"), std::string::npos) << no_root.err;
    EXPECT_FALSE(server.exists("Data/cd0002"));
}

}  // namespace
