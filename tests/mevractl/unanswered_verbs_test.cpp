// mevractl against a server that greets and then goes quiet, as one busy in
// a CD database lookup does for up to 30 s: no verb takes the silence for
// the server's "no".  Each exits 3 and names the request that went
// unanswered.  The verbs run side by side, so the suite waits one time
// bound, not one per verb.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sys/stat.h>

#include "ctl_runner.h"
#include "harness/pulse_fixture.h"
#include "harness/quiet_server.h"
#include "harness/server_root.h"
#include "harness/tones.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

constexpr const char* quiet_ms = "3000";

struct Case {
    int port;
    std::vector<std::string> args;
    std::string unanswered;  // the request mevractl names
};

// Runs every case at once; each must exit 3 saying which request the
// server did not answer.
void expect_unanswered(const std::vector<Case>& cases)
{
    std::vector<std::unique_ptr<CtlProcess>> running;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-p", std::to_string(c.port), "--timeout", quiet_ms};
        args.insert(args.end(), c.args.begin(), c.args.end());
        running.push_back(std::make_unique<CtlProcess>());
        ASSERT_TRUE(running.back()->start(args));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string verb;
        for (const auto& a : cases[i].args) verb += (verb.empty() ? "" : " ") + a;
        EXPECT_EQ(running[i]->wait(60000), 3) << verb << ": " << running[i]->err();
        EXPECT_NE(running[i]->err().find("did not answer " + cases[i].unanswered), std::string::npos)
            << verb << ": " << running[i]->err();
    }
}

TEST(UnansweredVerbs, EveryVerbSaysTheServerDidNotAnswer)
{
    PulseServer pulse;  // listen opens its sound stream before it asks for the audio
    ASSERT_TRUE(pulse.start());
    QuietServer server;
    // import's root names the quiet server and holds a folder to import.
    ServerRoot root;
    root.set("MASTER_PORT", std::to_string(server.port()));
    root.set("MASTER_ROOT", root.root());
    root.write_config();
    std::string folder = root.path("Band - Record");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    root.write_file("Band - Record/01 - One.wav", tone_wav(440, 1));

    // watch is not here: it waits for events, and a quiet server has none.
    int port = server.port();
    expect_unanswered({
        {port, {"status"}, "GET_MODE"},
        {port, {"go"}, "GO"},
        {port, {"pause"}, "PAUSE"},
        {port, {"skip"}, "SKIP"},
        {port, {"stop"}, "STOP"},
        {port, {"mode"}, "GET_MODE"},
        {port, {"mode", "random"}, "the request for mode Random"},
        {port, {"selection"}, "GET_MODE"},
        {port, {"selection", "evening"}, "SET_PLIST"},
        {port, {"albums"}, "ALBUM_READ"},
        {port, {"album", "1"}, "ALBUM_READ"},
        {port, {"search", "tone"}, "ALBUM_READ"},
        {port, {"mark", "1", "1", "shortlist"}, "ALBUM_READ"},
        {port, {"link", "1", "1", "1", "2"}, "LINK_QUERY"},
        {port, {"unlink", "1", "1"}, "LINK_QUERY"},
        {port, {"links"}, "DIRLIST or LINK_QUERY"},
        {port, {"links", "1", "1"}, "LINK_QUERY"},
        {port, {"queue"}, "OFFLINE_PLIST_READ"},
        {port, {"add", "1"}, "ALBUM_READ"},
        {port, {"add", "1", "1"}, "ALBUM_READ"},
        {port, {"del", "1"}, "OFFLINE_PLIST_READ"},
        {port, {"del", "1", "1"}, "PLIST_DELETE"},
        {port, {"up", "1", "1"}, "PLIST_UP"},
        {port, {"down", "1", "1"}, "PLIST_DOWN"},
        {port, {"next", "1", "1"}, "PLIST_NEXT"},
        {port, {"now", "1", "1"}, "OFFLINE_PLIST_READ"},
        {port, {"shuffle"}, "PLIST_SHUFFLE"},
        {port, {"clear"}, "PLIST_CLEAR"},
        {port, {"history"}, "HISTORY"},
        {port, {"playlists"}, "DIRLIST"},
        {port, {"playlist", "evening"}, "OFFLINE_PLIST_READ"},
        {port, {"playlist", "evening", "save"}, "PLIST_KEEP"},
        {port, {"playlist", "evening", "append"}, "OFFLINE_PLIST_READ"},
        {port, {"playlist", "evening", "delete"}, "OFFLINE_PLIST_READ"},
        {port, {"playlist", "evening", "add", "1", "1"}, "ALBUM_READ"},
        {port, {"playlist", "evening", "del", "1", "1"}, "PLIST_DELETE"},
        {port, {"cd"}, "GET_MODE"},
        {port, {"cd", "add"}, "the requests that make the album"},
        {port, {"rip", "1", "1"}, "RET_QUEUE"},
        {port, {"eject"}, "GET_MODE"},
        {port, {"eject", "1"}, "CD_EJECT"},
        {port, {"listen"}, "AUDIO"},
        {port, {"album", "1", "delete"}, "ALBUM_READ"},
        // import looks for the albums the catalogue holds before anything else.
        {port, {"--root", root.root(), "import", folder}, "ALBUM_READ"},
    });
}

// A server that answers what a verb asks first and then goes quiet: the
// queue (album 1, track 1), the mode (Random; with playing, album 1 track
// 1 plays), the disc in the drive (new to the catalogue) and the requests
// that make it album 5.  Album reads go unanswered but for the disc's,
// and so does RET_QUEUE.
QuietServer::Responder answers_first_requests(bool playing)
{
    return [playing](const Reply& r, int) -> std::vector<Reply> {
        switch (r.code) {
        case GET_MODE:
            if (playing) return {{GET_MODE, 0, 3, 0, ""}, {PLIST_NOW, 0, 1, 1, "100 0 0"}};
            return {{GET_MODE, 0, 3, 0, ""}};
        case GET_PLIST: return {{GET_PLIST, 0, 0, 0, ""}};
        case OFFLINE_PLIST_READ: return {{OFFLINE_PLIST_READ, 0, 0, 1, r.text + "\n0001 01\n"}};
        case RANDOM: return {{RANDOM, 0, 1, 0, ""}, {EXOCD, 0, 0, 1000, "06019002"}};
        case ALBUM_READ:
            if (r.p2 != 0) return {};
            return {{ALBUM_READ, 0, 0, 0, tone_album("Unknown", "Track 00", 2, 60)}};
        case ALBUM_NEW: return {{ALBUM_NEW, 0, 5, 0, ""}};
        case ALBUM_WRITE: return {{ALBUM_WRITE, 0, 5, 0, ""}};
        case CD_WAITING: return {{KNOWN_CD, 0, 5, 0, "06019002"}};
        default: return {};
        }
    };
}

TEST(UnansweredVerbs, ASilenceAfterTheFirstAnswersIsNoAnswerEither)
{
    QuietServer::Behaviour idle, playing;
    idle.responder = answers_first_requests(false);
    playing.responder = answers_first_requests(true);
    QuietServer idle_server(idle), playing_server(playing);
    // The queue's and the playing track's names, and the rips of the
    // album made: without their answers the verb cannot be done.
    int idle_port = idle_server.port();
    expect_unanswered({
        {idle_port, {"status"}, "ALBUM_READ"},
        {idle_port, {"queue"}, "ALBUM_READ"},
        {idle_port, {"playlist", "evening"}, "ALBUM_READ"},
        {idle_port, {"cd", "add", "--match", "0", "--rip"}, "RET_QUEUE"},
        {playing_server.port(), {"status"}, "ALBUM_READ"},
    });
}

TEST(UnansweredVerbs, WatchNamesNoTrackAfterAnAnswerThatCameLate)
{
    // Album 1's read is answered only behind the next request on its
    // connection, as a server that was busy past the time bound answers.
    std::map<int, std::vector<Reply>> held;  // by connection
    QuietServer::Behaviour late;
    late.responder = [&held](const Reply& r, int connection) -> std::vector<Reply> {
        if (r.code != ALBUM_READ) return {};
        Reply answer{ALBUM_READ, 0, r.p2, 0, tone_album(r.p2 == 1 ? "First Artist" : "Second Artist", "Tones", 1)};
        std::vector<Reply> out = std::move(held[connection]);
        held.erase(connection);
        if (r.p2 == 1)
            held[connection].push_back(answer);
        else
            out.push_back(answer);
        return out;
    };
    QuietServer server(late);
    CtlProcess watch;
    ASSERT_TRUE(watch.start({"-p", std::to_string(server.port()), "--timeout", quiet_ms, "watch", "--count", "2"}));
    ASSERT_TRUE(server.wait_for_greetings(2)) << "its events and its lookups";
    server.broadcast({PLIST_NOW, 0, 1, 1, "100 0 0"});
    std::string line;
    ASSERT_TRUE(watch.read_line(line, 60000)) << watch.err();
    EXPECT_NE(line.find("playing 0001/01 (1:40 left)"), std::string::npos) << line;
    // Album 1's answer is on its way now, and must not pass for album 2's.
    server.broadcast({PLIST_NOW, 0, 2, 1, "90 0 0"});
    ASSERT_TRUE(watch.read_line(line, 60000)) << watch.err();
    EXPECT_NE(line.find("playing 0002/01 Second Artist - Tone 1 (1:30 left)"), std::string::npos) << line;
    EXPECT_EQ(watch.wait(), 0) << watch.err();
}

}  // namespace
