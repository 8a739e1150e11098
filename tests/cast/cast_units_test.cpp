// The parts of mevra-cast that decide something on their own: the settings,
// the answers to Snapcast's control requests, and the bound on an output's
// backlog.
#include <gtest/gtest.h>

#include <fstream>

#include "cast/feed_queue.h"
#include "cast/settings.h"
#include "cast/snapcast_control.h"
#include "server/message.h"

namespace {

// Each row goes through parse_settings on its own. An accepted row is checked for the verdict
// alone, a refused one also for its reason; the values that come out are checked after the loop,
// on one more text.
TEST(CastSettings, ReadsEveryKeyAndRefusesWhatIsWrong)
{
    static const struct {
        const char* text;
        bool ok;
        const char* error_part;  // in the reason when refused
    } cases[] = {
        {"", true, ""},
        {"# nothing but a comment\n\n", true, ""},
        {"SERVER = 10.0.0.2:7700\nSNAPCAST_TCP = 127.0.0.1:4953\n", true, ""},
        {"server=7701\n", true, ""},
        {"SNAPCAST_PIPE = /run/snapserver/mevra\n", true, ""},
        {"ICECAST = 127.0.0.1:8000\nICECAST_PASSWORD = s3cret\nICECAST_MOUNT = /house.opus\n", true, ""},
        {"ICECAST = 127.0.0.1:8000\n", false, "ICECAST_PASSWORD"},
        {"SERVER = host:99999\n", false, "line 1: SERVER"},
        {"SERVER = host:\n", false, "HOST:PORT"},
        {"SNAPCAST_TCP = 1.2.3.4:5\nSNAPCAST_PIPE = /x\n", false, "not both"},
        {"ICECAST_MOUNT = house.opus\n", false, "ICECAST_MOUNT"},
        {"ICECAST_BITRATE = 5\n", false, "ICECAST_BITRATE"},
        {"ICECAST_BITRATE = 96k\n", false, "ICECAST_BITRATE"},
        {"MAX_BEHIND_MS = 100\n", false, "MAX_BEHIND_MS"},
        {"\n\nSNAPCAST = 1\n", false, "line 3: SNAPCAST is not a setting"},
        {"SERVER\n", false, "KEY = value"},
    };
    for (const auto& c : cases) {
        // Fresh for every row, so that no value or reason left by the row before can decide this
        // one.
        CastSettings s;
        std::string error;
        EXPECT_EQ(parse_settings(c.text, s, error), c.ok) << c.text << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text << " -> " << error;
        }
    }
    CastSettings s;
    std::string error;
    ASSERT_TRUE(parse_settings("server = 7701\nICECAST_BITRATE = 96\n", s, error));
    EXPECT_EQ(s.server.host, "127.0.0.1");
    EXPECT_EQ(s.server.port, 7701);
    EXPECT_EQ(s.icecast_bitrate_kbps, 96);
    EXPECT_EQ(s.icecast_mount, "/mevra.opus");
}

TEST(CastSettings, ThePasswordComesFromItsFileAndNoReasonShowsIt)
{
    // mkstemp writes the name it chose over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mevra-cast-pw-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    // Spaces on both sides and a second line: the password expected is the first line, trimmed.
    std::ofstream(tmpl) << "  from-the-file  \nsecond line\n";
    CastSettings s;
    std::string error;
    ASSERT_TRUE(parse_settings(std::string("ICECAST = 8000\nICECAST_PASSWORD_FILE = ") + tmpl + "\n", s, error))
        << error;
    EXPECT_EQ(s.icecast_password, "from-the-file");
    // A file takes the place of a password in the settings.
    ASSERT_TRUE(parse_settings(std::string("ICECAST_PASSWORD = inline\nICECAST_PASSWORD_FILE = ") + tmpl + "\n",
                               s, error));
    EXPECT_EQ(s.icecast_password, "from-the-file");
    // Opening the file again truncates it, which leaves an empty first line: a password file
    // without a password is refused.
    std::ofstream(tmpl) << "\n";
    EXPECT_FALSE(parse_settings(std::string("ICECAST_PASSWORD_FILE = ") + tmpl + "\n", s, error));
    // From here the file is missing, and the reason must give its path.
    unlink(tmpl);
    EXPECT_FALSE(parse_settings(std::string("ICECAST_PASSWORD_FILE = ") + tmpl + "\n", s, error));
    EXPECT_NE(error.find(tmpl), std::string::npos);
    // The control script, run by snapserver's user, neither needs nor reads it.
    EXPECT_TRUE(parse_settings(std::string("ICECAST = 8000\nICECAST_PASSWORD_FILE = ") + tmpl + "\n", s, error,
                               SettingsFor::snapcast_control))
        << error;
    // A refused line names the key, never the value.
    EXPECT_FALSE(parse_settings("ICECAST_PASSWORD = top-secret\nICECAST_USER\n", s, error));
    EXPECT_EQ(error.find("top-secret"), std::string::npos) << error;
}

// Each row sets the state through two arguments: the track, an empty TrackInfo when nothing plays,
// and the paused flag. The request to make comes back in code, the reply to Snapcast as the
// returned JSON.
TEST(SnapcastControl, EachCommandAsksTheServerForTheStateItNames)
{
    TrackInfo playing{3, 2, "Tone 2", "Tone Artist", "Tones"};
    TrackInfo none;
    static const struct {
        const char* command;
        bool playing, paused;
        int code;  // the request made, 0 none
    } cases[] = {
        {"play", true, false, 0},       {"play", true, true, GO},          {"play", false, false, GO},
        {"pause", true, false, PAUSE},  {"pause", true, true, 0},          {"pause", false, false, 0},
        {"playPause", true, false, PAUSE}, {"playPause", true, true, GO},  {"playPause", false, false, GO},
        {"next", true, false, SKIP},    {"stop", true, false, STOP},
    };
    for (const auto& c : cases) {
        // Not 0, so that a row expecting no request passes only if snapcast_answer itself wrote
        // the 0.
        int code = -1;
        nlohmann::json request = {{"id", 7}, {"jsonrpc", "2.0"}, {"method", "Plugin.Stream.Player.Control"},
                                  {"params", {{"command", c.command}, {"params", nlohmann::json::object()}}}};
        nlohmann::json answer =
            snapcast_answer(request.dump(), c.playing ? playing : none, c.paused, true, "", code);
        EXPECT_EQ(code, c.code) << c.command << " playing " << c.playing << " paused " << c.paused;
        EXPECT_EQ(answer["id"], 7);
        // A command that changes nothing, such as pause when already paused, still succeeds: it is
        // answered "ok" with no request made.
        EXPECT_EQ(answer["result"], "ok") << answer.dump();
    }
    int code = -1;
    nlohmann::json answer = snapcast_answer(
        R"({"id":8,"jsonrpc":"2.0","method":"Plugin.Stream.Player.Control","params":{"command":"next"}})", playing,
        false, false, "", code);
    EXPECT_TRUE(answer.contains("error")) << "no server, no skip: " << answer.dump();
    answer = snapcast_answer(R"({"id":9,"jsonrpc":"2.0","method":"Plugin.Stream.Player.Control",)"
                             R"("params":{"command":"seek","params":{"offset":3}}})",
                             playing, false, true, "", code);
    // An unsupported command must also reset code, or the caller could send a request left from an
    // earlier call.
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(answer.contains("error"));
    answer = snapcast_answer("{not json", playing, false, true, "", code);
    // The JSON-RPC code for text that does not parse; the unknown method below has a code of its
    // own.
    EXPECT_EQ(answer["error"]["code"], -32700);
    answer = snapcast_answer(R"({"id":1,"jsonrpc":"2.0","method":"Plugin.Stream.Player.Nothing"})", playing, false,
                             true, "", code);
    EXPECT_EQ(answer["error"]["code"], -32601);
}

TEST(SnapcastControl, PropertiesCarryTheTrackAndItsArt)
{
    TrackInfo playing{12, 3, "Title", "Artist", "Album"};
    auto p = snapcast_properties(playing, false, true, "http://house:7780/art/{album}.jpg");
    EXPECT_EQ(p["playbackStatus"], "playing");
    EXPECT_EQ(p["metadata"]["title"], "Title");
    // An array even for a single artist.
    EXPECT_EQ(p["metadata"]["artist"], nlohmann::json::array({"Artist"}));
    EXPECT_EQ(p["metadata"]["album"], "Album");
    // The album number takes the place of {album}, padded to four digits: 12 becomes 0012.
    EXPECT_EQ(p["metadata"]["artUrl"], "http://house:7780/art/0012.jpg");
    EXPECT_EQ(p["canGoNext"], true);
    p = snapcast_properties(playing, true, true, "");
    EXPECT_EQ(p["playbackStatus"], "paused");
    EXPECT_FALSE(p["metadata"].contains("artUrl"));
    // An empty track means stopped, even though the paused flag is false, and then there is no
    // metadata at all.
    p = snapcast_properties(TrackInfo{}, false, true, "");
    EXPECT_EQ(p["playbackStatus"], "stopped");
    EXPECT_FALSE(p.contains("metadata"));
    p = snapcast_properties(playing, false, false, "");
    EXPECT_EQ(p["canControl"], false);
}

TEST(FeedQueue, AnOutputThatFallsBehindLosesItsBacklogButNotItsTitle)
{
    // The bound is given in milliseconds but kept in frames: 1000 ms at 44.1 kHz.
    FeedQueue q(1000);  // 44100 frames
    // 4410 stereo frames, 100 ms, are 8820 samples; push_audio is given the frames.
    std::vector<int16_t> block(4410 * 2, 1);
    q.push_track(TrackInfo{1, 1, "First", "", ""});
    for (int i = 0; i < 10; ++i) q.push_audio(block.data(), 4410);
    // Ten blocks fill the queue exactly, and reaching the bound is not yet an overflow.
    EXPECT_EQ(q.queued_frames(), 44100);
    EXPECT_EQ(q.overflows(), 0u);
    q.push_track(TrackInfo{1, 2, "Second", "", ""});
    q.push_audio(block.data(), 4410);  // one block too many: the backlog goes, this block stays
    EXPECT_EQ(q.overflows(), 1u);
    // 44100 + 4410 = 48510 frames would pass the bound, so the ten old blocks go, counted as one
    // overflow.
    EXPECT_EQ(q.queued_frames(), 4410);
    FeedItem item;
    // Both titles outlive the dropped audio and keep their order, ahead of the one block left. The
    // wait of 0 makes pop return false at once on an empty queue.
    ASSERT_TRUE(q.pop(item, 0));
    EXPECT_EQ(item.info.title, "First");
    ASSERT_TRUE(q.pop(item, 0));
    EXPECT_EQ(item.info.title, "Second");
    ASSERT_TRUE(q.pop(item, 0));
    EXPECT_EQ(item.kind, FeedItem::Kind::audio);
    EXPECT_FALSE(q.pop(item, 0));
    q.close();
    // After close, a pushed block must not come out again.
    q.push_audio(block.data(), 4410);
    EXPECT_FALSE(q.pop(item, 0));
}

}  // namespace
