// The JSON API and the event stream against the real server.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

#include "client/playlists.h"
#include "harness/pulse_fixture.h"
#include "harness/tones.h"
#include "server/message.h"
#include "web/web_fixture.h"

namespace mevra_test {
namespace {

// An album file: the header, then one entry per title, all online.
std::string album_file(const std::string& artist, const std::string& title,
                       const std::vector<std::string>& tracks)
{
    // Header and track entries share one shape of three lines: artist, title, then a line with a
    // time and four more fields. An album of three tracks thus comes to 3 + 3 * 3 = 12 lines.
    std::string text = artist + "\n" + title + "\n01:00 - 00000000 0 00000000 0\n";
    for (const auto& t : tracks) text += artist + "\n" + t + "\n00:20 - 00000000 1 00000000 0\n";
    return text;
}

// Each test gets its own server and a gateway in front of it, over a catalogue of two albums:
// album 1 with three tracks, album 2 with two. GoogleTest builds a new fixture object per test, so
// the queue edits of one test do not reach the next.
class WebApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The catalogue is on disk before the server starts, so that it is there to be read at
        // start. The file name carries the album number the tests use: cd0002 is album 2.
        root.write_file("Data/cd0001", album_file("Demo Ensemble", "Tones in C", {"Tone C3", "Tone E3", "Tone G3"}));
        root.write_file("Data/cd0002", album_file("Test Pattern", "Fifths", {"Tone D3", "Tone A3"}));
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests use
        // web without checking it. The gateway comes second because it is given the port of the
        // running server.
        ASSERT_TRUE(root.start()) << root.failure();
        web = std::make_unique<WebGateway>(root.port());
        ASSERT_TRUE(web->start()) << web->failure();
    }

    // Reduces a queue to its album and track pairs, so that one comparison checks both content and
    // order. Every entry must hold both fields as numbers. A queue of track 2 of album 1 alone
    // gives {{1, 2}}.
    std::vector<std::pair<int, int>> queue_of(const json& queue)
    {
        std::vector<std::pair<int, int>> out;
        for (const auto& e : queue) out.emplace_back(e["album"].get<int>(), e["track"].get<int>());
        return out;
    }

    ServerRoot root;
    // Declared after root and so destroyed before it: the gateway is stopped while its server
    // still stands.
    std::unique_ptr<WebGateway> web;
};

// Deleting an album takes its audio files and cover with it; an album whose
// track is queued goes only when forced.
TEST_F(WebApi, AlbumsAreDeletedWithTheirFilesButAQueuedOneOnlyWhenForced)
{
    // Album 1 gets audio for its first track and album 2 for both of its tracks, named by album in
    // four digits and track in two.
    for (const char* f : {"Media/0001_01.wav", "Media/0002_01.wav", "Media/0002_02.wav"})
        root.write_file(f, tone_wav(1000, 0.2));
    mkdir(root.path("Data/Art").c_str(), 0755);
    // Eight bytes of PNG signature and then plain text: the test looks at whether the cover file
    // exists, not at a picture.
    root.write_file("Data/Art/0002", std::string("\x89PNG\r\n\x1a\n", 8) + "cover");
    // This puts album 1 in the queue, which is what makes its deletion need force further down.
    ASSERT_EQ(web->post("/api/queue/add", {{"album", 1}, {"track", 1}}).status, 200);

    // An album that is not a number is a bad request, while a number the catalogue lacks is not
    // found.
    EXPECT_EQ(web->post("/api/albums/delete", {{"album", "x"}}).status, 400);
    EXPECT_EQ(web->post("/api/albums/delete", {{"album", 7}}).status, 404);
    auto gone = web->post("/api/albums/delete", {{"album", 2}});
    ASSERT_EQ(gone.status, 200) << gone.body;
    for (const char* f : {"Data/cd0002", "Media/0002_01.wav", "Media/0002_02.wav", "Data/Art/0002"})
        EXPECT_FALSE(root.exists(f)) << f;

    auto refused = web->post("/api/albums/delete", {{"album", 1}});
    ASSERT_EQ(refused.status, 409) << refused.body;
    // The refusal lists the tracks that stand in the way, here track 1, and the album file stays
    // in place.
    EXPECT_EQ(refused.data()["queued"], json::array({1}));
    EXPECT_TRUE(root.exists("Data/cd0001"));
    ASSERT_EQ(web->post("/api/albums/delete", {{"album", 1}, {"force", true}}).status, 200);
    EXPECT_FALSE(root.exists("Data/cd0001"));
    // A queued track's file goes once the playlists' audit has taken it out
    // of the queue, which may come after the answer.
    for (int i = 0; i < 500 && root.exists("Media/0001_01.wav"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop above gives up after 500 * 20 ms = 10 seconds, so a file that stays fails the test
    // here instead of hanging it.
    EXPECT_FALSE(root.exists("Media/0001_01.wav"));
}

TEST_F(WebApi, ServesTheCatalogueAndFindsAcrossArtistsAlbumsAndTracks)
{
    json albums = web->get("/api/albums").data();
    // Fatal, because the lines after it index into the list.
    ASSERT_EQ(albums["total"], 2);
    EXPECT_EQ(albums["albums"][0]["title"], "Tones in C");
    EXPECT_EQ(albums["albums"][1]["online"], 2);

    json album = web->get("/api/albums/1").data();
    ASSERT_EQ(album["track_list"].size(), 3u);
    EXPECT_EQ(album["track_list"][1]["title"], "Tone E3");
    EXPECT_EQ(web->get("/api/albums/7").status, 404);

    // Each case gives a query with the number of albums and of tracks it must find. For "pattern
    // g3", "Pattern" stands in the artist of album 2 and "G3" in a title of album 1, so no entry
    // has both words and nothing is found.
    static const struct { const char* query; size_t albums, tracks; } cases[] = {
        {"fifths", 1, 2},          // an album title finds the album and its tracks
        {"TONE a3", 0, 1},         // words in any case, all of them
        {"ensemble", 1, 3},        // an artist
        {"pattern g3", 0, 0},      // words that no one entry holds together
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        // The queries hold spaces, which cannot stand in a request line: "TONE a3" is sent as
        // TONE%20a3.
        json r = web->get(std::string("/api/search?q=") + url_escape(c.query)).data();
        EXPECT_EQ(r["albums"].size(), c.albums) << c.query;
        EXPECT_EQ(r["tracks"].size(), c.tracks) << c.query;
    }
}

TEST_F(WebApi, QueueEditsReachEveryOpenPageAsTheyHappen)
{
    // Two readers stand for two open pages. No edit is made until both have had their first state,
    // so both streams are known to be open by then.
    EventReader first(web->port()), second(web->port());
    ASSERT_TRUE(first.wait_for("state"));
    ASSERT_TRUE(second.wait_for("state"));

    EXPECT_EQ(web->post("/api/queue/add", {{"album", 1}, {"track", 2}}).status, 200);
    // Makes a condition for wait_for that holds once the queue has n entries. Events passed over
    // while waiting are dropped, so each reader moves forward through its own stream.
    auto has = [](size_t n) { return [n](const json& d) { return d["queue"].size() == n; }; };
    auto e = second.wait_for("queue", has(1));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data["queue"][0]["title"], "Tone E3");
    // The event also names the server's broadcast that caused it.
    EXPECT_EQ(e->data["broadcast"]["name"], "PLIST_UPDATE");

    // A whole album, in its order.
    EXPECT_EQ(web->post("/api/queue/add", {{"album", 2}}).data()["added"], 2);
    ASSERT_TRUE(first.wait_for("queue", has(3)));
    // Asked of the gateway after the event has come, so its own state must by now hold the same
    // three entries.
    EXPECT_EQ(queue_of(web->state()["queue"]), (std::vector<std::pair<int, int>>{{1, 2}, {2, 1}, {2, 2}}));

    EXPECT_EQ(web->post("/api/queue/up", {{"album", 2}, {"track", 2}}).status, 200);
    // This reader still has the event for three entries unread. Its second entry is track 1 of
    // album 2, so the condition passes over it and waits for the one after the move.
    auto moved = second.wait_for("queue", [](const json& d) { return d["queue"][1]["track"] == 2; });
    ASSERT_TRUE(moved);
    EXPECT_EQ(queue_of(moved->data["queue"]), (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}, {2, 1}}));

    // What the server refuses is a conflict with its reason, and changes nothing.
    HttpResult refused = web->post("/api/queue/up", {{"album", 1}, {"track", 2}});
    // Track 2 of album 1 is at the head and has nowhere to go. Deleting a track that is not
    // queued, as below, is a conflict too.
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.data()["error"], "the track cannot move up");
    EXPECT_EQ(web->post("/api/queue/delete", {{"album", 1}, {"track", 3}}).status, 409);

    EXPECT_EQ(web->post("/api/queue/delete", {{"album", 2}, {"track", 2}}).status, 200);
    ASSERT_TRUE(first.wait_for("queue", has(2)));

    // A change by another client of the server shows too.
    Client other = root.client();
    // Sent straight to the server over a connection of its own, so the gateway can learn of it
    // only from the server. After the deletion above the queue is {1, 2}, {2, 1}, and track 3 of
    // album 1 becomes the third entry.
    ASSERT_TRUE(other.send(PLIST_ADD, 0, 1, 3, "current.lst"));
    auto theirs = second.wait_for("queue", has(3));
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->data["queue"][2]["title"], "Tone G3");
}

TEST_F(WebApi, PlaylistsAreSavedShownAppendedAndDeleted)
{
    EventReader events(web->port());
    ASSERT_TRUE(events.wait_for("state"));
    web->post("/api/queue/add", {{"album", 2}});
    // The save below stores the queue, so both tracks must be in it first.
    ASSERT_TRUE(events.wait_for("queue", [](const json& d) { return d["queue"].size() == 2; }));

    EXPECT_EQ(web->post("/api/playlists/save", {{"name", "Evening"}}).status, 200);
    auto saved = events.wait_for("playlist");
    ASSERT_TRUE(saved);
    // The event carries the whole list of names, and the queue's own list is not among them.
    EXPECT_EQ(saved->data["playlists"], json::array({"Evening"}));
    EXPECT_TRUE(root.exists("PlayLists/Evening"));

    json shown = web->get("/api/playlists/Evening").data();
    ASSERT_EQ(shown["entries"].size(), 2u);
    EXPECT_EQ(shown["entries"][1]["title"], "Tone A3");
    EXPECT_EQ(web->get("/api/playlists/Nothing").status, 404);

    // Edits of a named playlist reach the pages by the server's broadcast.
    EXPECT_EQ(web->post("/api/playlists/add", {{"name", "Evening"}, {"album", 1}, {"track", 1}}).status, 200);
    // In this event "entries" is a count, not a list as in the answer above: the two saved tracks
    // and the one just added make 3.
    auto grown = events.wait_for("playlist", [](const json& d) { return d["entries"] == 3; });
    ASSERT_TRUE(grown);

    // With the queue emptied first, the append must give exactly the playlist's three entries, the
    // one added last at the end.
    EXPECT_EQ(web->post("/api/queue/clear").status, 200);
    EXPECT_EQ(web->post("/api/playlists/append", {{"name", "Evening"}}).status, 200);
    auto appended = events.wait_for("queue", [](const json& d) { return d["queue"].size() == 3; });
    ASSERT_TRUE(appended);
    EXPECT_EQ(appended->data["queue"][2]["title"], "Tone C3");
    EXPECT_EQ(web->post("/api/playlists/append", {{"name", "Missing"}}).status, 404);
    // Asking for an unknown playlist must not create its file.
    EXPECT_FALSE(root.exists("PlayLists/Missing"));

    EXPECT_EQ(web->post("/api/playlists/delete", {{"name", "Evening"}}).status, 200);
    auto gone = events.wait_for("playlist", [](const json& d) { return d["deleted"] == true; });
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->data["playlists"].empty());
    EXPECT_FALSE(root.exists("PlayLists/Evening"));
}

TEST_F(WebApi, MarksAndLinksReachTheCatalogueEverywhere)
{
    EventReader events(web->port());
    ASSERT_TRUE(events.wait_for("state"));
    EXPECT_EQ(web->post("/api/mark", {{"album", 1}, {"track", 2}, {"mark", "shortlist"}}).status, 200);
    // The event brings the whole album, so a page can redraw it without asking again. Index 1 is
    // track 2, and the shortlist mark shows as status "S".
    auto marked = events.wait_for("album", [](const json& d) {
        return d["number"] == 1 && d["album"]["track_list"][1]["status"] == "S";
    });
    ASSERT_TRUE(marked);
    EXPECT_EQ(web->get("/api/albums/1").data()["track_list"][1]["status"], "S");

    // The head is first linked to itself, then track 3 is linked to that head. The chain asked for
    // by track 3 starts with the head, which puts "Tone G3" second.
    EXPECT_EQ(web->post("/api/link", {{"album", 1}, {"track", 1}, {"head_album", 1}, {"head_track", 1}}).status, 200);
    EXPECT_EQ(web->post("/api/link", {{"album", 1}, {"track", 3}, {"head_album", 1}, {"head_track", 1}}).status, 200);
    json chain = web->get("/api/links?album=1&track=3").data();
    ASSERT_EQ(chain["chain"].size(), 2u);
    EXPECT_EQ(chain["chain"][1]["title"], "Tone G3");
    // A head of 0/0 takes track 1 out of the chain. Track 3 is then left alone in it and no longer
    // counts as linked.
    EXPECT_EQ(web->post("/api/link", {{"album", 1}, {"track", 1}, {"head_album", 0}, {"head_track", 0}}).status, 200);
    EXPECT_EQ(web->get("/api/links?album=1&track=3").data()["linked"], false);
}

TEST_F(WebApi, ReconnectsWhenTheServerRestartsAndSaysSoMeanwhile)
{
    EventReader events(web->port());
    ASSERT_TRUE(events.wait_for("state"));
    // The gateway keeps running. It must tell its pages of the loss, and refuse edits with 503
    // until the server is back.
    root.stop();
    auto lost = events.wait_for("connection", [](const json& d) { return d["connected"] == false; });
    ASSERT_TRUE(lost);
    EXPECT_EQ(web->state()["connected"], false);
    HttpResult refused = web->post("/api/queue/add", {{"album", 1}, {"track", 1}});
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.data()["error"], "not connected to the server");

    ASSERT_TRUE(root.start()) << root.failure();
    // After reconnecting, the pages get a whole new state, not just a notice. Its queue is empty,
    // since the one add so far was refused.
    auto back = events.wait_for("state", [](const json& d) { return d["connected"] == true; });
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data["queue"].size(), 0u);
    EXPECT_EQ(web->post("/api/queue/add", {{"album", 1}, {"track", 1}}).status, 200);
    EXPECT_TRUE(events.wait_for("queue", [](const json& d) { return d["queue"].size() == 1; }));
}

// The queue as the server holds it now: asked after the gateway's answer,
// it follows every request the gateway made.
std::vector<std::pair<int, int>> server_queue(ServerRoot& root)
{
    Client c = root.client();
    std::vector<std::pair<int, int>> out;
    // A failed send or a missing reply gives an empty list. Every step below expects at least one
    // track, so such a failure shows as a mismatch.
    if (!c.send(OFFLINE_PLIST_READ, 0, 0, 0, "current.lst")) return out;
    auto reply = c.wait_for(OFFLINE_PLIST_READ);
    if (!reply) return out;
    for (const ListEntry& e : parse_offline_list(reply->text.c_str(), reply->text.size()).entries)
        out.emplace_back(e.album, e.track);
    return out;
}

// Loading a playlist and playing a track now, step by step on one queue
// against the real server playing through a private sound server.
TEST(WebApiPlaying, LoadMakesAPlaylistTheQueueAndNowPlaysATrackAtOnce)
{
    // Started before the server that plays through it, and destroyed after it.
    PulseServer pulse;
    ASSERT_TRUE(pulse.start());
    ServerRoot root;
    // Long enough that no track ends by itself while the steps run: a track
    // that starts does so because it was skipped to.
    const int seconds = 40;
    root.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", 4, seconds));
    root.write_file("Data/cd0002", tone_album("Other Artist", "Others", 2, seconds));
    for (auto [album, tracks] : {std::pair{1, 4}, std::pair{2, 2}})
        for (int t = 1; t <= tracks; ++t) {
            char name[32];
            // Track 1 of album 2 becomes Media/0002_01.wav.
            snprintf(name, sizeof name, "Media/%04d_%02d.wav", album, t);
            root.write_file(name, tone_wav(500.0 + 100 * t, seconds));
        }
    // The playlist's order, 2/1 before 1/2, runs against the catalogue's, so a load that sorted
    // its tracks would be noticed.
    root.write_file("PlayLists/Evening", "00000010 0002/01 x - y [00:40]\n00000011 0001/02 x - y [00:40]\n");
    // An empty playlist shows what a load leaves in place: under a playing DJ, just the playing
    // track.
    root.write_file("PlayLists/Quiet", "");
    ASSERT_TRUE(root.start()) << root.failure();
    WebGateway web(root.port());
    ASSERT_TRUE(web.start()) << web.failure();
    EventReader events(web.port());
    ASSERT_TRUE(events.wait_for("state"));
    // The queue the first two steps must leave as it is: tracks 1, 2 and 3 of album 1.
    for (int t : {1, 2, 3}) ASSERT_EQ(web.post("/api/queue/add", {{"album", 1}, {"track", t}}).status, 200);

    using Queue = std::vector<std::pair<int, int>>;
    const json evening = {{"name", "Evening"}}, quiet = {{"name", "Quiet"}};
    // Each step starts from the queue and the playing track the step before it left, so a step
    // cannot be moved or dropped without changing the expectations of those after it.
    const struct Step {
        const char* what;
        const char* path;
        json body;
        int status;
        Queue queue;                   // afterwards, as the server holds it
        std::pair<int, int> starts;    // the track that starts playing, {0, 0} for none
        bool skipped;                  // what /api/queue/now answers
    } steps[] = {
        {"an unknown playlist leaves the queue alone", "/api/playlists/load", {{"name", "Missing"}}, 404,
         {{1, 1}, {1, 2}, {1, 3}}, {0, 0}, false},
        {"the queue is not a playlist to load", "/api/playlists/load", {{"name", "current.lst"}}, 400,
         {{1, 1}, {1, 2}, {1, 3}}, {0, 0}, false},
        {"load replaces all of a stopped DJ's queue, in the playlist's order", "/api/playlists/load", evening,
         200, {{2, 1}, {1, 2}}, {0, 0}, false},
        {"now queues a track that is not there, first", "/api/queue/now", {{"album", 1}, {"track", 4}}, 200,
         {{1, 4}, {2, 1}, {1, 2}}, {0, 0}, false},
        {"now moves a queued track first", "/api/queue/now", {{"album", 1}, {"track", 2}}, 200,
         {{1, 2}, {1, 4}, {2, 1}}, {0, 0}, false},
        {"go plays the head", "/api/go", json::object(), 200, {{1, 2}, {1, 4}, {2, 1}}, {1, 2}, false},
        {"load under a playing DJ keeps the playing track at the head", "/api/playlists/load", quiet, 200,
         {{1, 2}}, {0, 0}, false},
        {"now under a playing track queues it next and skips to it", "/api/queue/now",
         {{"album", 1}, {"track", 3}}, 200, {{1, 3}}, {1, 3}, true},
        {"now on the playing track skips nothing", "/api/queue/now", {{"album", 1}, {"track", 3}}, 200,
         {{1, 3}}, {0, 0}, false},
        {"now of a track the catalogue lacks", "/api/queue/now", {{"album", 2}, {"track", 3}}, 404,
         {{1, 3}}, {0, 0}, false},
        {"load after a playing track, in the playlist's order", "/api/playlists/load", evening, 200,
         {{1, 3}, {2, 1}, {1, 2}}, {0, 0}, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        HttpResult r = web.post(s.path, s.body);
        // Fatal, since the steps that follow build on this one.
        ASSERT_EQ(r.status, s.status) << r.body;
        if (std::string(s.path) == "/api/queue/now" && s.status == 200) {
            EXPECT_EQ(r.data()["skipped"], s.skipped);
        }
        // Album 0 means that no start is awaited. Otherwise the step waits up to 30 seconds for
        // the track to play, because the steps after it need it playing. The queue is read after
        // that: skipping from 1/2 to 1/3 takes 1/2 off the head and leaves {1, 3}.
        if (s.starts.first) {
            auto started = events.wait_for("now", [&](const json& d) {
                return d["playing"] == true && d["album"] == s.starts.first && d["track"] == s.starts.second;
            }, 30000);
            ASSERT_TRUE(started) << "playing: " << web.state()["now"].dump();
        }
        EXPECT_EQ(server_queue(root), s.queue);
    }
    EXPECT_FALSE(root.exists("PlayLists/Missing"));
}

}  // namespace
}  // namespace mevra_test
