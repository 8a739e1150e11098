// The protocol itself against the real server: replies to a table of
// commands, quoting, errors, command lists, idle, and the bounds on clients.
#include <gtest/gtest.h>

#include "mpd/mpd_fixture.h"
#include "server/message.h"

#include <chrono>
#include <thread>

namespace mevra_test {
namespace {

// A client closed by the gateway's side frees its place once the gateway
// has seen the close: until then a new client is refused.
bool eventually_connects(int port)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        MpdClient c;
        if (c.connect(port) == "OK MPD 0.23.0") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class MpdProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(box.start()) << box.failure();
        ASSERT_EQ(client.connect(box.port()), "OK MPD 0.23.0");
    }
    MpdJukebox box;
    MpdClient client;
};

// Lines as a client might send them, and the reply each must get.
TEST_F(MpdProtocol, EveryLineGetsItsReplyOrItsError)
{
    static const struct {
        const char* line;
        const char* reply;  // the whole reply, or its start when it ends in "..."
    } cases[] = {
        {"ping", "OK\n"},
        {"  ping\t", "OK\n"},
        {"", "ACK [5@0] {} No command given\n"},
        {"frobnicate now", "ACK [5@0] {} unknown command \"frobnicate\"\n"},
        {"PING", "ACK [5@0] {} unknown command \"PING\"\n"},
        {"ping extra", "ACK [2@0] {ping} wrong number of arguments for \"ping\"\n"},
        {"playlistadd", "ACK [2@0] {playlistadd} too few arguments for \"playlistadd\"\n"},
        {"find \"title\" \"Tone D3", "ACK [2@0] {find} Missing closing '\"'\n"},
        {"find \"title\"\"Tone D3\"", "ACK [2@0] {find} Space expected after closing '\"'\n"},
        {"find title Tone'D3", "ACK [2@0] {find} Invalid unquoted character\n"},
        {"find title \"Quiet \\\"One\\\"\"", "file: Demo Ensemble/\xc3\x89vening Tones/01 Quiet \"One\".wav\n..."},
        {"find \"(title == 'Quiet \\\"One\\\"')\"", "file: Demo Ensemble/\xc3\x89vening Tones/01 Quiet \"One\".wav\n..."},
        {"find \"(title == 'Tone \\\\'D3')\"", "OK\n"},
        {"find \"(title == 'x'\"", "ACK [2@0] {find} ')' expected\n"},
        {"find \"(colour == 'x')\"", "ACK [2@0] {find} Unknown filter type: colour\n"},
        {"find \"(title ~~ 'x')\"", "ACK [2@0] {find} '==' or '!=' expected\n"},
        {"find title", "ACK [2@0] {find} Incorrect number of filter arguments\n"},
        {"count title \"Tone D3\"", "songs: 1\nplaytime: 60\nOK\n"},
        {"list album \"(title == 'Tone D3')\"", "Album: Fifths\nOK\n"},
        {"list colour", "ACK [2@0] {list} Unknown tag type: colour\n"},
        {"delete 0", "ACK [2@0] {delete} Bad song index\n"},
        {"delete -1", "ACK [2@0] {delete} Number is negative: -1\n"},
        {"delete 99999999999", "ACK [2@0] {delete} Number too large: 99999999999\n"},
        {"play 3", "ACK [2@0] {play} Bad song index\n"},
        {"playid 4242", "ACK [50@0] {playid} No such song\n"},
        {"add \"Nobody\"", "ACK [50@0] {add} No such directory\n"},
        {"idle colours", "ACK [2@0] {idle} Unrecognized idle event: colours\n"},
        {"command_list_end", "ACK [1@0] {command_list_end} not in command list mode\n"},
        {"previous", "ACK [55@0] {previous} ..."},
        {"seek 0 10", "ACK [5@0] {seek} Not seekable\n"},
        {"setvol 50", "OK\n"},
        {"setvol 101", "ACK [2@0] {setvol} Invalid volume value\n"},
        {"getvol", "volume: 50\nOK\n"},
        {"albumart \"Test Pattern/Fifths/01 Tone D3.wav\" 0", "ACK [50@0] {albumart} No file exists\n"},
        {"readpicture \"Test Pattern/Fifths/01 Tone D3.wav\" 0", "OK\n"},
        {"config", "ACK [4@0] {config} Command only permitted to local clients\n"},
        {"noidle", nullptr},  // not idle: no reply at all; the ping after it answers
        {"ping", "OK\n"},
    };
    for (const auto& c : cases) {
        if (!c.reply) {
            ASSERT_TRUE(client.send_raw(std::string(c.line) + "\n"));
            continue;
        }
        std::string reply = client.command(c.line);
        std::string want = c.reply;
        if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0)
            EXPECT_EQ(reply.substr(0, want.size() - 3), want.substr(0, want.size() - 3)) << c.line;
        else
            EXPECT_EQ(reply, want) << c.line;
    }
}

TEST_F(MpdProtocol, ACommandListStopsAtItsFirstError)
{
    std::string list = "command_list_ok_begin\n"
                       "add \"Test Pattern/Fifths/01 Tone D3.wav\"\n"
                       "status\n"
                       "add \"Nobody/Nothing.wav\"\n"
                       "add \"Test Pattern/Fifths/02 Tone A3.wav\"\n"
                       "command_list_end\n";
    ASSERT_TRUE(client.send_raw(list));
    std::string reply = client.reply();
    EXPECT_EQ(reply.substr(0, 8), "list_OK\n") << reply;
    EXPECT_NE(reply.find("playlistlength: 1\n"), std::string::npos) << reply;
    const std::string end = "list_OK\nACK [50@2] {add} No such directory\n";
    EXPECT_EQ(reply.substr(reply.size() - end.size()), end) << reply;
    // Nothing after the failing command ran.
    EXPECT_EQ(MpdClient::field(client.command("status"), "playlistlength"), "1");
    // Without list_OK, one OK ends a list that succeeds.
    std::string whole = client.command("command_list_begin\nping\nstatus\nping\ncommand_list_end");
    EXPECT_EQ(whole.substr(0, 8), "volume: ") << whole;
    EXPECT_EQ(whole.find("list_OK"), std::string::npos) << whole;
}

TEST_F(MpdProtocol, IdleWaitsForItsSubsystemsAndAllowsOnlyNoidle)
{
    MpdClient watcher, other;
    ASSERT_EQ(watcher.connect(box.port()), "OK MPD 0.23.0");
    ASSERT_EQ(other.connect(box.port()), "OK MPD 0.23.0");
    // A change since the client connected is told at once.
    ASSERT_EQ(client.command("add \"Test Pattern/Fifths\""), "OK\n");
    EXPECT_EQ(watcher.command("idle playlist"), "changed: playlist\nOK\n");
    // Changes of other subsystems do not wake it; noidle ends it.
    ASSERT_TRUE(watcher.send_raw("idle stored_playlist\n"));
    ASSERT_EQ(client.command("add \"Demo Ensemble/Tones in C\""), "OK\n");
    EXPECT_EQ(client.command("ping"), "OK\n");
    EXPECT_EQ(watcher.command("noidle"), "OK\n");
    // The change it did not wait for is still told, at once.
    EXPECT_EQ(watcher.command("idle stored_playlist playlist"), "changed: playlist\nOK\n");
    // A save wakes a client waiting for the stored playlists.
    ASSERT_TRUE(watcher.send_raw("idle stored_playlist\n"));
    ASSERT_EQ(client.command("save Later"), "OK\n");
    EXPECT_EQ(watcher.reply(), "changed: stored_playlist\nOK\n");
    // Anything but noidle while idle ends the connection.
    ASSERT_TRUE(other.send_raw("idle mixer\nstatus\n"));
    EXPECT_TRUE(other.closed_within(15000));
    EXPECT_EQ(client.command("ping"), "OK\n");
}

}  // namespace

// What one client sends or leaves unread never holds up the others.
TEST(MpdLimits, AClientThatStopsReadingIsDroppedAndTheOthersAreServed)
{
    MpdJukebox box(60, {"--stall-timeout", "500"});
    ASSERT_TRUE(box.start()) << box.failure();
    MpdClient hog, polite;
    ASSERT_EQ(hog.connect(box.port()), "OK MPD 0.23.0");
    ASSERT_EQ(polite.connect(box.port()), "OK MPD 0.23.0");
    // Asks for the whole catalogue again and again and never reads.
    std::string flood;
    for (int i = 0; i < 20000; ++i) flood += "listallinfo\n";
    ASSERT_TRUE(hog.send_raw(flood));
    for (int i = 0; i < 20; ++i) ASSERT_EQ(polite.command("ping", 5000), "OK\n");
    // Reading would let it go on: the gateway's log tells of the drop.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (box.gateway->log().find("it stopped reading") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string log = box.gateway->log();
    size_t drop = log.find("dropped client");
    ASSERT_NE(drop, std::string::npos) << log;
    EXPECT_EQ(log.find("dropped client", drop + 1), std::string::npos) << "only the one that stopped reading: " << log;
    EXPECT_TRUE(hog.closed_within(30000));
    EXPECT_EQ(polite.command("ping"), "OK\n");
}

TEST(MpdLimits, AnOverLongLineOrCommandListEndsOnlyThatClient)
{
    MpdJukebox box;
    ASSERT_TRUE(box.start()) << box.failure();
    MpdClient longline, longlist, polite;
    ASSERT_EQ(longline.connect(box.port()), "OK MPD 0.23.0");
    ASSERT_EQ(longlist.connect(box.port()), "OK MPD 0.23.0");
    ASSERT_EQ(polite.connect(box.port()), "OK MPD 0.23.0");
    // A line just within the bound is a line; one past it is refused.
    EXPECT_EQ(longline.command("find title \"" + std::string(8000, 'x') + "\""), "OK\n");
    EXPECT_EQ(longline.command("find title \"" + std::string(9000, 'x') + "\""), "ACK [2@0] {} line too long\n");
    EXPECT_TRUE(longline.closed_within(15000));
    std::string list = "command_list_begin\n";
    for (int i = 0; i < 500000; ++i) list += "ping\n";
    longlist.send_raw(list);
    EXPECT_TRUE(longlist.closed_within(15000));
    EXPECT_EQ(polite.command("ping"), "OK\n");
}

TEST(MpdLimits, SixtyFourClientsAtOnceAndNoMore)
{
    MpdJukebox box;
    ASSERT_TRUE(box.start()) << box.failure();
    std::vector<std::unique_ptr<MpdClient>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<MpdClient>());
        ASSERT_EQ(clients.back()->connect(box.port()), "OK MPD 0.23.0") << i;
    }
    for (auto& c : clients) ASSERT_EQ(c->command("ping"), "OK\n");
    MpdClient one_more;
    EXPECT_EQ(one_more.connect(box.port()), "");
    EXPECT_TRUE(one_more.closed_within(15000));
    clients.pop_back();
    // A place that comes free is taken again.
    ASSERT_TRUE(eventually_connects(box.port()));
}

}  // namespace mevra_test

namespace mevra_test {
namespace {

// Waits for the gateway's status to say whether it has a server.
bool server_known(MpdClient& c, bool connected)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        bool has = c.command("status").find("\nerror: not connected") == std::string::npos;
        if (has == connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(MpdServerLink, WithoutItsServerTheGatewayAnswersAndItReconnects)
{
    MpdJukebox box;
    ASSERT_TRUE(box.start()) << box.failure();
    MpdClient c;
    ASSERT_EQ(c.connect(box.port()), "OK MPD 0.23.0");
    box.root.stop();
    ASSERT_TRUE(server_known(c, false));
    // What needs the server is refused at once; the catalogue still answers.
    EXPECT_EQ(c.command("add \"Test Pattern/Fifths\"").substr(0, 41), "ACK [52@0] {add} not connected to the Mev");
    EXPECT_EQ(c.command("play").substr(0, 18), "ACK [52@0] {play} ");
    EXPECT_NE(c.command("lsinfo").find("directory: Test Pattern\n"), std::string::npos);
    ASSERT_TRUE(box.root.start()) << box.root.failure();
    ASSERT_TRUE(server_known(c, true));
    EXPECT_EQ(c.command("add \"Test Pattern/Fifths\""), "OK\n");
    EXPECT_EQ(MpdClient::field(c.command("status"), "playlistlength"), "2");
}

}  // namespace
}  // namespace mevra_test

namespace mevra_test {
namespace {

// Every add is announced with the whole queue: thousands of them fill the
// event connection's socket unless the gateway reads it while it adds.
TEST(MpdServerLink, AddingThousandsOfSongsKeepsTheLinkAlive)
{
    ServerRoot root;
    std::vector<ToneCatalogue::Album> albums;
    const int count = 200, tracks = 15;
    for (int a = 1; a <= count; ++a) {
        std::string text = "Artist " + std::to_string(a) + "\nAlbum\n50:00 - 00000000 0 00000000 0\n";
        for (int t = 1; t <= tracks; ++t) text += "Artist " + std::to_string(a) + "\nSong " + std::to_string(t) + "\n03:20 - 00000000 1 00000000 0\n";
        char name[32];
        snprintf(name, sizeof name, "Data/cd%04d", a);
        root.write_file(name, text);
    }
    ASSERT_TRUE(root.start()) << root.failure();
    MpdGateway gateway(root.port());
    ASSERT_TRUE(gateway.start(count * tracks)) << gateway.failure();
    MpdClient c;
    ASSERT_EQ(c.connect(gateway.port()), "OK MPD 0.23.0");
    EXPECT_EQ(c.command("add \"\"", 240000), "OK\n") << gateway.log();
    EXPECT_EQ(MpdClient::field(c.command("status"), "playlistlength"), std::to_string(count * tracks));
    EXPECT_EQ(gateway.log().find("did not answer"), std::string::npos) << gateway.log();
}

}  // namespace
}  // namespace mevra_test

namespace mevra_test {
namespace {

// The server announces no queue saved under a new name: the gateway finds
// it when it next looks at the playlists.
TEST(MpdServerLink, APlaylistSavedByAnotherClientAppears)
{
    MpdJukebox box;
    ASSERT_TRUE(box.start()) << box.failure();
    MpdClient c;
    ASSERT_EQ(c.connect(box.port()), "OK MPD 0.23.0");
    ASSERT_EQ(c.command("add \"Test Pattern/Fifths\""), "OK\n");
    EXPECT_EQ(c.command("idle stored_playlist playlist"), "changed: playlist\nOK\n");
    Client other = box.root.client();
    ASSERT_TRUE(other.send(PLIST_KEEP, 0, 0, 0, "Theirs"));
    ASSERT_TRUE(other.wait_for(PLIST_KEEP));
    EXPECT_EQ(c.command("idle stored_playlist", 60000), "changed: stored_playlist\nOK\n");
    EXPECT_EQ(c.command("listplaylist Theirs"),
              "file: Test Pattern/Fifths/01 Tone D3.wav\nfile: Test Pattern/Fifths/02 Tone A3.wav\nOK\n");
}

}  // namespace
}  // namespace mevra_test

namespace mevra_test {
namespace {

// An album renamed by another client of the server: the database idle
// wakes, and every list and name shows the new one (answers kept from
// before are not).
TEST(MpdServerLink, AnAlbumRenamedElsewhereIsRenamedEverywhere)
{
    MpdJukebox box;
    ASSERT_TRUE(box.start()) << box.failure();
    MpdClient c;
    ASSERT_EQ(c.connect(box.port()), "OK MPD 0.23.0");
    ASSERT_EQ(c.command("list album"), "Album: Fifths\nAlbum: Tones in C\nAlbum: \xc3\x89vening Tones\nOK\n");
    ASSERT_EQ(c.command("add \"Test Pattern/Fifths/02 Tone A3.wav\""), "OK\n");
    std::string pending = c.command("idle");  // what has happened so far
    ASSERT_EQ(pending.substr(0, 9), "changed: ") << pending;
    Client other = box.root.client();
    std::string text = "Test Pattern\nFourths\n05:00 - 00000000 0 00000000 0\n"
                       "Test Pattern\nTone D3\n01:00 - 00000000 1 00000000 0\n"
                       "Test Pattern\nTone A3\n01:00 - 00000000 1 00000000 0\n";
    ASSERT_TRUE(other.send(ALBUM_WRITE, 0, 2, 0, text));
    EXPECT_EQ(c.command("idle database playlist"), "changed: database\nchanged: playlist\nOK\n");
    EXPECT_EQ(c.command("list album"), "Album: Fourths\nAlbum: Tones in C\nAlbum: \xc3\x89vening Tones\nOK\n");
    EXPECT_EQ(c.command("playlistinfo").substr(0, 45), "file: Test Pattern/Fourths/02 Tone A3.wav\nLas");
    EXPECT_EQ(c.command("lsinfo \"Test Pattern/Fifths\""), "ACK [50@0] {lsinfo} No such directory\n");
}

}  // namespace
}  // namespace mevra_test

namespace mevra_test {
namespace {

// random switches the playing mode; every client waiting for options is told.
TEST(MpdServerLink, RandomChangesTheModeAndWakesOptions)
{
    MpdJukebox box;
    ASSERT_TRUE(box.start()) << box.failure();
    MpdClient c, watcher;
    ASSERT_EQ(c.connect(box.port()), "OK MPD 0.23.0");
    ASSERT_EQ(watcher.connect(box.port()), "OK MPD 0.23.0");
    std::string before = MpdClient::field(c.command("status"), "random");
    std::string wanted = before == "1" ? "0" : "1";
    ASSERT_TRUE(watcher.send_raw("idle options\n"));
    EXPECT_EQ(c.command("random " + wanted), "OK\n");
    EXPECT_EQ(watcher.reply(), "changed: options\nOK\n");
    EXPECT_EQ(MpdClient::field(watcher.command("status"), "random"), wanted);
    // The server's own account of the mode agrees.
    Client other = box.root.client();
    ASSERT_TRUE(other.send(GET_MODE, 0, 0, 0));
    auto mode = other.wait_for(GET_MODE);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->p2, wanted == "1" ? 3 : 2);  // Random, Jukebox
}

}  // namespace
}  // namespace mevra_test
