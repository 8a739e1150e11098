// A server that greets and then goes quiet (busy in a CD database lookup,
// say) has not said no: every helper that waits for an answer tells that
// silence from the server's refusal or its "none".
#include <gtest/gtest.h>

#include <functional>

#include "client/albums.h"
#include "client/disc.h"
#include "client/modes.h"
#include "client/playlists.h"
#include "client/text_files.h"
#include "client/tracks.h"
#include "harness/quiet_server.h"
#include "harness/server_root.h"
#include "harness/tones.h"

using namespace mevra_test;

namespace {

// Short: the server is silent, so every wait runs to its end.
constexpr int quiet_ms = 50;

// Each entry calls one helper with the short time limit and returns true when the helper reported
// silence in its own way: failed, false, no_answer or timeout. A new helper that waits for an
// answer gets a line here, with a value that differs from its refusal.
TEST(Unanswered, EveryHelperToldSilenceFromAnAnswer)
{
    const TrackMark& shortlist = *find_mark("shortlist");
    const struct {
        const char* helper;
        std::function<bool(Connection&)> told_no_answer;
    } cases[] = {
        {"read_album", [](Connection& c) { ClientAlbum a; return read_album(c, 1, a, quiet_ms) == AlbumRead::failed; }},
        {"read_albums", [](Connection& c) { std::vector<ClientAlbum> a; return !read_albums(c, {1, 2}, a, quiet_ms); }},
        {"read_catalogue", [](Connection& c) { std::vector<ClientAlbum> a; return !read_catalogue(c, a, quiet_ms); }},
        {"AlbumCache", [](Connection& c) { AlbumCache cache(c, quiet_ms); return !cache.find(1) && !cache.answered(); }},
        {"read_playlist", [](Connection& c) { std::vector<ListEntry> e; return read_playlist(c, "x", e, quiet_ms) == ListRead::failed; }},
        {"list_playlists", [](Connection& c) { std::vector<std::string> n; return !list_playlists(c, n, quiet_ms); }},
        {"edit_playlist", [](Connection& c) { return edit_playlist(c, PLIST_ADD, QUEUE_NAME, 1, 1, quiet_ms).outcome == Edit::no_answer; }},
        {"delete_playlist", [](Connection& c) { return !delete_playlist(c, "x", quiet_ms); }},
        {"play_now", [](Connection& c) { return play_now(c, {1, 1}, quiet_ms).outcome == PlayNow::no_answer; }},
        {"get_mode", [](Connection& c) { ModeReport r; return get_mode(c, r, quiet_ms) == Answer::timeout; }},
        {"set_mode", [](Connection& c) { return set_mode(c, 3, quiet_ms) == ModeChange::no_answer; }},
        {"set_selection", [](Connection& c) { std::string s; return set_selection(c, "x", 0, false, s, quiet_ms) == ModeChange::no_answer; }},
        {"mark_track", [&](Connection& c) { return mark_track(c, shortlist, 1, 1, quiet_ms).outcome == Ack::no_answer; }},
        {"link_track", [](Connection& c) { return link_track(c, {1, 2}, {1, 1}, quiet_ms).outcome == Ack::no_answer; }},
        {"unlink_chain", [](Connection& c) { return unlink_chain(c, {1, 1}, quiet_ms).outcome == Ack::no_answer; }},
        {"query_link", [](Connection& c) { std::vector<ListEntry> ch; return !query_link(c, 1, 1, ch, quiet_ms); }},
        {"all_links", [](Connection& c) { std::vector<std::vector<ListEntry>> ch; return !all_links(c, ch, quiet_ms); }},
        {"read_text_file", [](Connection& c) { std::vector<std::string> l; return !read_text_file(c, HISTORY_FILE, l, quiet_ms); }},
        {"ask_drive", [](Connection& c) { DriveReport r; return ask_drive(c, r, quiet_ms) == Answer::timeout; }},
        {"read_disc", [](Connection& c) { DiscInfo d; return !read_disc(c, {}, d, quiet_ms); }},
        {"read_matches", [](Connection& c) { std::vector<CddbEntry> m; return !read_matches(c, 1, m, quiet_ms); }},
        {"make_disc_album", [](Connection& c) { return make_disc_album(c, FIRST_MATCH, quiet_ms).outcome == DiscAlbum::no_answer; }},
        {"queue_rips", [](Connection& c) { return queue_rips(c, 1, 2, quiet_ms).outcome == Ack::no_answer; }},
    };
    QuietServer server;
    // Every helper gets a connection of its own, because one that gave up on an answer may leave
    // its connection unfit for the next request. The one quiet server serves them all.
    for (const auto& k : cases) {
        Connection c;
        ASSERT_TRUE(c.open("127.0.0.1", server.port())) << c.error();
        EXPECT_TRUE(k.told_no_answer(c)) << k.helper;
    }
}

// The three outcomes come from the same request; only the scripted answer differs. An
// acknowledgement with p2 1 is done, the same code with p2 0 is refused, and an empty list of
// replies leaves the helper to run out its time.
TEST(Unanswered, AcknowledgedRefusedAndUnansweredAreThree)
{
    // The server acknowledges a status request with p2 1, p3 0.
    static const struct {
        const char* name;
        std::vector<Reply> answer;
        Ack outcome;
    } cases[] = {
        {"acknowledged", {{SHORTLIST, 0, 1, 0, ""}}, Ack::done},
        {"answered otherwise", {{SHORTLIST, 0, 0, 0, ""}}, Ack::refused},
        {"not answered", {}, Ack::no_answer},
    };
    for (const auto& k : cases) {
        QuietServer::Behaviour answering;
        // The responder holds k by reference. That holds good because the server is made inside
        // the loop body and ends before k moves on to the next case.
        answering.responder = [&](const Reply&, int) { return k.answer; };
        QuietServer server(answering);
        Connection c;
        ASSERT_TRUE(c.open("127.0.0.1", server.port())) << c.error();
        Acked a = mark_track(c, *find_mark("shortlist"), 1, 1, quiet_ms);
        EXPECT_EQ(a.outcome, k.outcome) << k.name;
        // An Acked converts to true for done alone, so a caller that tests it as a bool cannot
        // tell a refusal from silence and has to look at the outcome.
        EXPECT_EQ(static_cast<bool>(a), k.outcome == Ack::done) << k.name;
    }
}

// find() returns null both for an album that does not exist and for a read that got no answer, and
// answered() tells the two apart. The first half asks a real Master, the second a server that
// keeps quiet.
TEST(Unanswered, AnAlbumCacheToldAnAbsentAlbumFromAnUnansweredRead)
{
    ServerRoot real;
    real.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", 2));
    ASSERT_TRUE(real.start()) << real.failure();
    Connection answering;
    ASSERT_TRUE(answering.open("127.0.0.1", real.port())) << answering.error();
    AlbumCache albums(answering);
    // The absent album is asked for first. The cache must still fetch album 1 afterwards, which
    // shows that a "none" does not stop it as silence does.
    EXPECT_EQ(albums.find(2), nullptr);
    EXPECT_TRUE(albums.answered()) << "album 2 is absent: the server said so";
    ASSERT_NE(albums.find(1), nullptr);
    EXPECT_EQ(albums.find(1)->track_count(), 2);

    QuietServer quiet;
    Connection silent;
    ASSERT_TRUE(silent.open("127.0.0.1", quiet.port())) << silent.error();
    // From its first unanswered read this cache gives up on the connection: the later track() and
    // load() return at once with null and false.
    AlbumCache unknown(silent, quiet_ms);
    EXPECT_EQ(unknown.find(1), nullptr);
    EXPECT_FALSE(unknown.answered());
    // Its answer may yet come and be taken for another's: nothing more is asked.
    EXPECT_EQ(unknown.track(2, 1), nullptr);
    EXPECT_FALSE(unknown.load({3}));
    // What was sent before this mark has arrived once the mark has.
    ASSERT_TRUE(silent.send(GETTIME, 0, 0, 0));
    ASSERT_TRUE(quiet.wait_for_request(GETTIME));
    // Exactly one album read reached the server, the one from find(1). Had track(2, 1) or
    // load({3}) sent anything, it would stand between that read and the GETTIME.
    EXPECT_EQ(quiet.requests(), (std::vector<uint64_t>{ALBUM_READ, GETTIME}));
}

}  // namespace
