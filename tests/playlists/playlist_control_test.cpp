/*
 * Sends playlist requests through request() and checks what they leave behind: the file under
 * PlayLists, the answer to the sending client and what a second client, the bystander, hears. A
 * test usually lays down a list of known ages with write_list, and the request then works on that
 * file. Messages wait in order on both connections, so a test has to read them in the order they
 * were sent and call drain() before the next case, or it takes leftovers for the new answer. The
 * DJ state, the chain and the track slots are globals that tests set or inspect directly.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include "dj/track_slot.h"
#include "playlist_fixture.h"
#include "playlists/chain.h"
#include "playlists/playlist_control.h"

using mevra_test::Entry;
using mevra_test::PlaylistDir;
using mevra_test::Reply;

namespace {

using Tracks = std::vector<std::pair<int, int>>;
// The placement table below finds the edge of the recent window between the ages 590 and 610, so
// 700 and 60 lie far enough from it that time passing during a test cannot carry an entry across.
constexpr int64_t NEW = 0;      // age of a fresh entry
constexpr int64_t OLD = 700;    // well past the recent window
constexpr int64_t YOUNG = 60;

// The form in which announcements carry a list: {1, 2} becomes "0001 02" and a line feed. Albums
// below 10000 and tracks below 100 make that eight bytes an entry, which the arithmetic on long
// lists further down relies on.
std::string short_list(const Tracks& t)
{
    std::string s;
    char line[16];
    for (auto [a, k] : t) {
        snprintf(line, sizeof line, "%4.4d %2.2d\n", a, k);
        s += line;
    }
    return s;
}

class Playlists : public PlaylistDir {
protected:
    void SetUp() override
    {
        PlaylistDir::SetUp();
        for (int a = 1; a <= 9; ++a) make_album(a, 9);
    }
    // Entries 1/1, 1/2, ... of album 1 with the given ages.
    std::vector<Entry> queue_of(std::vector<int64_t> ages)
    {
        std::vector<Entry> e;
        for (size_t i = 0; i < ages.size(); ++i) e.push_back({1, (int)i + 1, ages[i]});
        return e;
    }
    // An unchanged list is answered with 0xffff, 99 and no text. The 99 tells it from an add of a
    // track already present, which can also have 0xffff but then gives the track number.
    // ASSERT_TRUE leaves only this helper, so after a missing answer the calling test goes on.
    void expect_no_change_answer(const char* what)
    {
        auto r = to_sender();
        ASSERT_TRUE(r) << what;
        EXPECT_EQ(r->p2, 0xffff) << what;
        EXPECT_EQ(r->p3, 99) << what;
        EXPECT_EQ(r->text, "") << what;
        EXPECT_FALSE(to_bystander(20)) << what << ": nothing is announced";
    }
    void drain()
    {
        while (to_sender(10)) {}
        while (to_bystander(10)) {}
    }
};

TEST_F(Playlists, NewAndPresentTracksArePlacedAfterTheRunOfRecentRequests)
{
    // The first two places are not overtaken. From the third on, the walk passes recent entries
    // and stops at the first old one, and the new entry goes in there: with ages 700, 700, 60, 60,
    // 700 it becomes the fifth and pushes the old 1/5 to sixth. Recent entries behind an old one
    // do not matter, as the case of six with an old third shows.
    static const struct {
        const char* rule;
        const char* name;
        std::vector<int64_t> ages;  // entries 1/1, 1/2, ...
        std::pair<int, int> add;
        Tracks expected;
        // 0 for an entry that was added, 0xffff for one that was there already, whether it moved
        // or not.
        int64_t p2;
    } cases[] = {
        {"two entries: the new one is third", "current.lst", {NEW, NEW}, {2, 1},
         {{1, 1}, {1, 2}, {2, 1}}, 0},
        {"a run of recent requests: behind it", "current.lst", {NEW, NEW, YOUNG}, {2, 1},
         {{1, 1}, {1, 2}, {1, 3}, {2, 1}}, 0},
        {"third entry old: the new one takes its place", "current.lst", {OLD, OLD, OLD, OLD, OLD},
         {2, 1}, {{1, 1}, {1, 2}, {2, 1}, {1, 3}, {1, 4}, {1, 5}}, 0},
        {"an old last entry is overtaken too", "current.lst", {OLD, OLD, YOUNG, YOUNG, OLD}, {2, 1},
         {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 1}, {1, 5}}, 0},
        {"just inside and just outside the window", "current.lst", {OLD, OLD, 590, 610}, {2, 1},
         {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {1, 4}}, 0},
        {"all recent: at the end", "current.lst", {NEW, NEW, NEW, NEW, NEW}, {2, 1},
         {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {2, 1}}, 0},
        {"present last of six, 3-5 recent: just before the last", "current.lst",
         {OLD, OLD, YOUNG, YOUNG, YOUNG, OLD}, {1, 6},
         {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 6}, {1, 5}}, 0xffff},
        {"present last of six, third old: to position 3", "current.lst",
         {OLD, OLD, OLD, YOUNG, YOUNG, OLD}, {1, 6},
         {{1, 1}, {1, 2}, {1, 6}, {1, 3}, {1, 4}, {1, 5}}, 0xffff},
        {"present at position 3: nothing moves but it counts", "current.lst", {OLD, OLD, OLD, OLD},
         {1, 3}, {{1, 1}, {1, 2}, {1, 3}, {1, 4}}, 0xffff},
        {"same song under another number, any case", "current.lst", {OLD, OLD, OLD, OLD, OLD},
         {7, 1}, {{1, 1}, {1, 2}, {1, 5}, {1, 3}, {1, 4}}, 0xffff},
        {"named playlist: new entries go to the end", "rock", {OLD, OLD, OLD, OLD}, {2, 1},
         {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 1}}, 0},
    };
    // Album 7 track 1 is album 1 track 5 in other letters.
    strcpy(album[7].entries[1].artist, "ARTIST 1");
    // Artist and title are compared without regard to case, so a request for 7/1 finds 1/5 and
    // moves that entry up; it keeps its own number and the queue gains no second copy.
    strcpy(album[7].entries[1].title, "song 1.5");
    for (const auto& c : cases) {
        write_list(c.name, queue_of(c.ages));
        request(PLIST_ADD, c.add.first, c.add.second, c.name);
        EXPECT_EQ(tracks_of(c.name), c.expected) << c.rule;
        auto r = to_sender();
        ASSERT_TRUE(r) << c.rule;
        EXPECT_EQ(r->code, (uint64_t)PLIST_ADD) << c.rule;
        EXPECT_EQ(r->p2, c.p2) << c.rule;
        EXPECT_EQ(r->p3, c.add.second) << c.rule;
        EXPECT_EQ(r->text, c.name) << c.rule;
        drain();
    }
}

TEST_F(Playlists, PresentTracksThatCannotMoveUpAreNoChange)
{
    // The third place counts as a successful add in the table above, the first two do not. In a
    // named playlist a present track does not move at all.
    static const struct {
        const char* rule;
        const char* name;
        std::pair<int, int> add;
    } cases[] = {
        {"already second", "current.lst", {1, 2}},
        {"already first", "current.lst", {1, 1}},
        {"present in a named playlist", "rock", {1, 4}},
    };
    for (const auto& c : cases) {
        write_list(c.name, queue_of({OLD, OLD, OLD, OLD}));
        std::string before = read(std::string("PlayLists/") + c.name);
        request(PLIST_ADD, c.add.first, c.add.second, c.name);
        expect_no_change_answer(c.rule);
        EXPECT_EQ(read(std::string("PlayLists/") + c.name), before) << c.rule;
    }
    // An artist called "Unknown" says nothing about the song.
    strcpy(album[8].entries[1].artist, "Unknown");
    strcpy(album[9].entries[1].artist, "Unknown");
    // Artist and title now agree in both albums. Taken at face value, 8/1 would be the song at the
    // head of the queue and the add would be no change; it has to come in as a second entry.
    strcpy(album[9].entries[1].title, album[8].entries[1].title);
    write_list("current.lst", {{9, 1, OLD}});
    request(PLIST_ADD, 8, 1, "current.lst");
    EXPECT_EQ(tracks_of("current.lst"), (Tracks{{9, 1}, {8, 1}}));
}

TEST_F(Playlists, TheHeadIsProtectedWhileTheDjIsActive)
{
    const Tracks five{{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}};
    // DJ_STOPPED is the only state here that gives up the first place. In the others its entry
    // cannot be deleted or moved down, and nothing can be put above it, so next puts 1/4 second
    // while the DJ plays and first when it is stopped. A next for 1/2 while playing leaves the
    // order as it is and still answers as a change. Clear leaves the first two entries, and track
    // 9 is not in the queue.
    static const struct {
        int32_t dj;
        int code;
        int track;
        Tracks expected;  // empty: no change
    } cases[] = {
        {DJ_RUNNING, PLIST_DELETE, 1, {}},
        {DJ_PLAYING, PLIST_DELETE, 2, {{1, 1}, {1, 3}, {1, 4}, {1, 5}}},
        {DJ_STOPPED, PLIST_DELETE, 1, {{1, 2}, {1, 3}, {1, 4}, {1, 5}}},
        {DJ_STOPPING, PLIST_DELETE, 1, {}},
        {DJ_PAUSED, PLIST_UP, 2, {}},
        {DJ_PAUSED, PLIST_UP, 3, {{1, 1}, {1, 3}, {1, 2}, {1, 4}, {1, 5}}},
        {DJ_STOPPED, PLIST_UP, 2, {{1, 2}, {1, 1}, {1, 3}, {1, 4}, {1, 5}}},
        {DJ_STOPPED, PLIST_UP, 1, {}},
        {DJ_PLAYING, PLIST_DOWN, 1, {}},
        {DJ_PLAYING, PLIST_DOWN, 2, {{1, 1}, {1, 3}, {1, 2}, {1, 4}, {1, 5}}},
        {DJ_STOPPED, PLIST_DOWN, 1, {{1, 2}, {1, 1}, {1, 3}, {1, 4}, {1, 5}}},
        {DJ_STOPPED, PLIST_DOWN, 5, {}},
        {DJ_PLAYING, PLIST_NEXT, 4, {{1, 1}, {1, 4}, {1, 2}, {1, 3}, {1, 5}}},
        {DJ_PLAYING, PLIST_NEXT, 2, {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}}},
        {DJ_PLAYING, PLIST_NEXT, 1, {}},
        {DJ_STOPPED, PLIST_NEXT, 4, {{1, 4}, {1, 1}, {1, 2}, {1, 3}, {1, 5}}},
        {DJ_PLAYING, PLIST_CLEAR, 0, {{1, 1}, {1, 2}}},
        {DJ_PLAYING, PLIST_DELETE, 9, {}},
    };
    for (const auto& c : cases) {
        auto_dj_state = c.dj;
        write_list("current.lst", queue_of({OLD, OLD, OLD, OLD, OLD}));
        request(c.code, 1, c.track, "current.lst");
        std::string what = "code " + std::to_string(c.code) + " track " + std::to_string(c.track) +
                           " dj " + std::to_string(c.dj);
        if (c.expected.empty()) {
            expect_no_change_answer(what.c_str());
            EXPECT_EQ(tracks_of("current.lst"), five) << what;
        } else {
            EXPECT_EQ(tracks_of("current.lst"), c.expected) << what;
            auto r = to_sender();
            ASSERT_TRUE(r) << what;
            EXPECT_EQ(r->code, (uint64_t)c.code) << what;
            EXPECT_EQ(r->p2, 0) << what;
            auto b = to_bystander();
            ASSERT_TRUE(b) << what << ": the queue is announced";
            EXPECT_EQ(b->code, (uint64_t)PLIST_UPDATE) << what;
            EXPECT_EQ(b->text, short_list(c.expected)) << what;
            EXPECT_EQ(b->p2, c.expected[0].first) << what;
            EXPECT_EQ(b->p3, c.expected[0].second) << what;
        }
        // The chain in memory has to match the file, also after a refused request.
        EXPECT_EQ(chain_tracks(plist_head), tracks_of("current.lst")) << what;
        drain();
    }
}

TEST_F(Playlists, ShuffleKeepsAProtectedHeadAndAnswersTheNewOrder)
{
    // The order is random, so the test checks what must hold for any result: the answer matches
    // the file, no entry is lost, and while the DJ plays the first two entries stay. That is one
    // entry more than the protection against a delete covers.
    for (int32_t dj : {DJ_PLAYING, DJ_STOPPED}) {
        auto_dj_state = dj;
        std::vector<Entry> entries;
        for (int t = 1; t <= 9; ++t) entries.push_back({1, t, OLD});
        for (int t = 1; t <= 9; ++t) entries.push_back({2, t, OLD});
        write_list("current.lst", entries);
        request(PLIST_SHUFFLE, 0, 0, "current.lst");
        Tracks after = tracks_of("current.lst");
        auto r = to_sender();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->p2, 0);
        EXPECT_EQ(r->p3, 0);
        EXPECT_EQ(r->text, short_list(after)) << "the answer carries the new order";
        if (dj == DJ_PLAYING) {
            EXPECT_EQ(after[0], (std::pair<int, int>{1, 1}));
            EXPECT_EQ(after[1], (std::pair<int, int>{1, 2}));
        }
        Tracks sorted = after, original;
        for (auto& e : entries) original.emplace_back(e.album_no, e.track_no);
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, original) << "no entry lost or doubled";
        drain();
    }
    write_list("current.lst", {{1, 1, OLD}});
    request(PLIST_SHUFFLE, 0, 0, "current.lst");
    expect_no_change_answer("one entry");
}

TEST_F(Playlists, NamedPlaylistsAnswerTheSenderAndBroadcastTheOfflineList)
{
    write_list("rock", queue_of({OLD, OLD}));
    request(PLIST_DOWN, 1, 1, "rock");
    const Tracks after{{1, 2}, {1, 1}};
    // A change to a named list reaches the sender as three messages in this order: the answer with
    // the list's name, a PLIST_UPDATE with the new head 1/2 in p2 and p3, and the broadcast of the
    // offline list. The bystander gets just the last.
    auto answer = to_sender();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, (uint64_t)PLIST_DOWN);
    EXPECT_EQ(answer->p2, 0);
    EXPECT_EQ(answer->p3, 0);
    EXPECT_EQ(answer->text, "rock");
    auto update = to_sender();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->code, (uint64_t)PLIST_UPDATE);
    EXPECT_EQ(update->p2, 1);
    EXPECT_EQ(update->p3, 2);
    EXPECT_EQ(update->text, short_list(after));
    for (int fd : {sender_, bystander_}) {
        auto offline = next_from(fd);
        ASSERT_TRUE(offline);
        EXPECT_EQ(offline->code, (uint64_t)OFFLINE_PLIST_UPDATE);
        EXPECT_EQ(offline->p1, 0);
        EXPECT_EQ(offline->p2, 0);
        // p3 is the number of entries; the name in front of them in the text tells a client which
        // list changed.
        EXPECT_EQ(offline->p3, 2);
        EXPECT_EQ(offline->text, "rock\n" + short_list(after));
    }
    EXPECT_FALSE(to_bystander(20)) << "the list announcement of a named playlist is the sender's";
}

TEST_F(Playlists, ReadsRewriteTheFileAndReply)
{
    // A stale line is normalised to the catalogue's present texts.
    write("PlayLists/current.lst", "0000000A 0001/02 Old Name - Old Title [00:00]\n");
    write_list("rock", queue_of({OLD}));
    // The stamp 0xA of the stale line is kept; artist, title and duration come from the album
    // table.
    ChainNode n{nullptr, nullptr, &album[1].entries[2], 1, 2, 0xA};
    char line[300];
    format_entry_line(n, 0xA, line, sizeof line);

    request(PLIST_UPDATE, 5, 5, "current.lst");
    auto r = to_sender();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, (uint64_t)PLIST_UPDATE);
    EXPECT_EQ(r->p2, 0);
    EXPECT_EQ(r->p3, 0);
    EXPECT_FALSE(to_bystander(20)) << "an update is not announced";
    EXPECT_EQ(read("PlayLists/current.lst"), line);

    // Unlike the update, a get is announced. The sender hears that announcement before its own
    // answer, so it is read first and the PLIST_GET after it.
    request(PLIST_GET, 0, 0, "current.lst");
    auto b = to_bystander();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->code, (uint64_t)PLIST_UPDATE);
    auto first = to_sender();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code, (uint64_t)PLIST_UPDATE);
    auto get = to_sender();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->code, (uint64_t)PLIST_GET);
    EXPECT_EQ(get->text, "0001 02\n");

    // The 2 in p3 makes this read broadcast the offline list as well, again ahead of the answer.
    // The same request with 0 below is answered to the sender alone.
    request(PLIST_READ, 0, 2, "rock");
    auto offline = to_bystander();
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->code, (uint64_t)OFFLINE_PLIST_UPDATE);
    EXPECT_EQ(offline->text, "rock\n0001 01\n");
    to_sender();  // its copy of the broadcast
    auto reply = to_sender();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, (uint64_t)PLIST_READ);
    EXPECT_EQ(reply->p3, 2);
    EXPECT_EQ(reply->text, "0001 01\n");

    request(PLIST_READ, 0, 0, "rock");
    reply = to_sender();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, (uint64_t)PLIST_READ);
    EXPECT_FALSE(to_bystander(20));
}

TEST_F(Playlists, NowPlayingGoesToTheHeadAndIsAnnouncedToAll)
{
    auto_dj_state = DJ_PLAYING;
    write_list("current.lst", queue_of({OLD, OLD, OLD}));
    // Sent with false, so the sender gets no answer of its own and both clients hear the same
    // messages. 1/3 is in the queue and moves from third to first; 4/4 below is not and is put in
    // front as a new entry. The playing DJ holds neither of them back.
    request(PLIST_NOW, 1, 3, "current.lst", false);
    EXPECT_EQ(tracks_of("current.lst"), (Tracks{{1, 3}, {1, 1}, {1, 2}}));
    request(PLIST_NOW, 4, 4, "current.lst", false);
    EXPECT_EQ(tracks_of("current.lst"), (Tracks{{4, 4}, {1, 3}, {1, 1}, {1, 2}}));
    // Both requests have been handled by now, but the messages read here are those of the first:
    // the list without 4/4, then the track now playing.
    for (int fd : {sender_, bystander_}) {
        auto u = next_from(fd);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->code, (uint64_t)PLIST_UPDATE);
        EXPECT_EQ(u->text, short_list({{1, 3}, {1, 1}, {1, 2}}));
        auto now = next_from(fd);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->code, (uint64_t)PLIST_NOW);
        EXPECT_EQ(now->p2, 1);
        EXPECT_EQ(now->p3, 3);
        EXPECT_EQ(now->text, "0 0 1\n");
    }
}

TEST_F(Playlists, HistoryTakesThePlayedHeadWithTheTimeOfItsEnd)
{
    auto_dj_state = DJ_STOPPING;
    write_list("current.lst", {{1, 1, OLD}});
    request(PLIST_HISTORY, 1, 1, "current.lst", false);
    EXPECT_EQ(tracks_of("current.lst"), Tracks{});
    std::string history = read("history.hst");
    int64_t stamp;
    int a, t;
    ASSERT_TRUE(parse_entry_line(history.c_str(), stamp, a, t));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(t, 1);
    EXPECT_GE(stamp, now_) << "stamped when it left the queue, not when it was added";
    ChainNode n{nullptr, nullptr, &album[1].entries[1], 1, 1, stamp};
    char line[300];
    format_entry_line(n, stamp, line, sizeof line);
    EXPECT_EQ(history, line);
    auto b = to_bystander();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->code, (uint64_t)PLIST_UPDATE);
    EXPECT_EQ(b->p2, NO_ALBUM) << "stopped and now empty";
    EXPECT_EQ(b->text, "");

    drain();
    // The file is removed so that a request on the empty queue would show itself by creating it
    // again.
    unlink("history.hst");
    request(PLIST_HISTORY, 1, 1, "current.lst");
    expect_no_change_answer("empty queue");
    EXPECT_FALSE(exists("history.hst"));
}

TEST_F(Playlists, KeepSavesTheQueueAndAppendAddsWhatIsMissing)
{
    write_list("current.lst", {{1, 1, OLD}, {1, 2, YOUNG}});
    std::string queue = read("PlayLists/current.lst");
    // A keep writes the named file but does not alter the queue, and it is answered like no
    // change. That answer alone does not tell it from a keep refused for its name.
    request(PLIST_KEEP, 0, 0, "saved");
    expect_no_change_answer("keep");
    EXPECT_EQ(read("PlayLists/saved"), queue) << "stamps kept";

    // 1/2 is in the queue already and is skipped, keeping its place, so two entries are added at
    // the end. The answer has no text, unlike that of a successful add, which gives the name.
    write_list("extra", {{1, 2, OLD}, {3, 3, OLD}, {3, 4, OLD}});
    request(PLIST_APPEND, 0, 0, "extra");
    auto r = to_sender();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, (uint64_t)PLIST_APPEND);
    EXPECT_EQ(r->p2, 0);
    EXPECT_EQ(r->p3, 0);
    EXPECT_EQ(r->text, "");
    const Tracks joined{{1, 1}, {1, 2}, {3, 3}, {3, 4}};
    EXPECT_EQ(tracks_of("current.lst"), joined);
    EXPECT_EQ(chain_tracks(plist_head), joined);
    auto b = to_bystander();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->code, (uint64_t)PLIST_UPDATE);
    EXPECT_EQ(b->text, short_list(joined));
    drain();

    request(PLIST_APPEND, 0, 0, "extra");  // all there already
    EXPECT_EQ(tracks_of("current.lst"), joined);
    EXPECT_TRUE(to_bystander()) << "still announced";
}

TEST_F(Playlists, ClearKeepsTwoAndOneEntryIsNoChange)
{
    write_list("rock", queue_of({OLD, OLD}));
    // With two entries there is nothing to drop, yet the clear counts as done: the answer has 0
    // and the list goes out again. With a single entry it is no change.
    request(PLIST_CLEAR, 0, 0, "rock");
    EXPECT_EQ(tracks_of("rock"), (Tracks{{1, 1}, {1, 2}}));
    auto r = to_sender();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, (uint64_t)PLIST_CLEAR);
    EXPECT_EQ(r->p2, 0);
    EXPECT_TRUE(to_bystander()) << "still rewritten and announced";
    drain();
    write_list("rock", queue_of({OLD}));
    request(PLIST_CLEAR, 0, 0, "rock");
    expect_no_change_answer("one entry");
}

TEST_F(Playlists, CreateOnlyRequestMakesAnEmptyFileForEveryone)
{
    // Album 0xffff asks for the file alone, and no entry is added for track 7. The answer has 0 in
    // p3, not the 99 of no change, and the bystander is not told.
    request(PLIST_ADD, 0xffff, 7, "new list");
    auto r = to_sender();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p2, 0xffff);
    EXPECT_EQ(r->p3, 0);
    EXPECT_EQ(r->text, "");
    struct stat st;
    ASSERT_EQ(stat("PlayLists/new list", &st), 0);
    // These are the exact permission bits, so the umask must not cut them.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_FALSE(to_bystander(20));
}

TEST_F(Playlists, NamesOutsideThePlaylistDirectoryTouchNothing)
{
    const std::string long_name(80, 'n');
    static const char* const names[] = {"../escape", ".", "..", "a/b", "/tmp/abs", ""};
    std::vector<std::string> all(std::begin(names), std::end(names));
    all.push_back(long_name);
    for (const auto& name : all) {
        // The same track is accepted below under a name of 79 characters, so the refusal comes
        // from the name. It has to come before the queue is touched: not even current.lst may be
        // created.
        for (int code : {PLIST_ADD, PLIST_KEEP, PLIST_APPEND, PLIST_READ}) {
            request(code, 1, 1, name);
            expect_no_change_answer(name.c_str());
        }
    }
    EXPECT_FALSE(exists("escape"));
    EXPECT_FALSE(exists("PlayLists/" + long_name));
    EXPECT_FALSE(exists("PlayLists/current.lst"));
    request(PLIST_ADD, 1, 1, std::string(79, 'n'));
    EXPECT_EQ(tracks_of(std::string(79, 'n')), (Tracks{{1, 1}})) << "79 characters are fine";
    drain();
    write_list("current.lst", queue_of({OLD}));
    // List and track are both good here, so the answer is down to the code alone.
    request(48, 1, 1, "current.lst");
    expect_no_change_answer("code 48");
}

TEST_F(Playlists, LongListsKeepEveryEntryAndAnnounceWhatFits)
{
    std::vector<Entry> entries;
    // The album changes after 99 entries and the track with each one, so the list runs from 1/1 to
    // 6/5 and holds many repeats.
    for (int i = 0; i < 4100; ++i) entries.push_back({1 + i / 99 % 9, 1 + i % 9, OLD});
    write_list("big", entries);
    request(PLIST_GET, 0, 0, "big");
    EXPECT_EQ(tracks_of("big").size(), 4100u);
    auto update = to_sender();
    ASSERT_TRUE(update);
    // This announcement stops at 4096 entries of eight bytes, four short of the file, which keeps
    // all 4100.
    EXPECT_EQ(update->text.size(), 4096u * 8);
    auto offline = to_bystander();
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->code, (uint64_t)OFFLINE_PLIST_UPDATE);
    // The name and its line feed take four bytes of the text, and the division drops what is left
    // over, so that no entry is cut in half. p3 counts the entries carried.
    const int fits = (MESSAGE_TEXT_MAX - 4) / 8;  // behind "big\n"
    EXPECT_EQ(offline->p3, fits);
    EXPECT_EQ(offline->text.size(), 4u + fits * 8);
    EXPECT_EQ(offline->text.substr(0, 12), "big\n" + short_list({{1, 1}}));
}

// A file edited by hand: entries moved right by blanks, which read as any
// other, and lines that hold no entry of the table, which every rewrite puts
// back as they were, after as many entries as stood before them.
class HandEditedPlaylists : public Playlists {
protected:
    // The stamp is fixed, 00000104 for 1/4, so a test can build the same line again and compare
    // whole files.
    std::string entry(int a, int t) const
    {
        ChainNode n{nullptr, nullptr, &album[a].entries[t], a, t, 0x100 + t};
        char line[300];
        format_entry_line(n, n.stamp, line, sizeof line);
        return line;
    }
    // Entries 1/1, 1/2, 1/4 and 1/5 between the kept lines.
    std::string hand_file() const
    {
        // The kept lines stand behind 0, 2, 3, 3 and 4 entries. The blanks before 1/1 and 1/2 are
        // to disappear at the first rewrite.
        return kept[0] + " \t" + entry(1, 1) + "  " + entry(1, 2) + kept[1] + entry(1, 4) + kept[2] +
               kept[3] + entry(1, 5) + kept[4];
    }
    // The lines of a file that hold no entry of the table, in order, each
    // with a line feed.
    std::vector<std::string> other_lines(const std::string& name) const
    {
        std::vector<std::string> out;
        std::istringstream in(read("PlayLists/" + name));
        std::string line;
        while (std::getline(in, line)) {
            int64_t stamp;
            int a, t;
            // The order matters: a and t can be relied on only once the line has been parsed.
            // getline drops the line feed and one is added to each line, so a missing one at the
            // end of the file goes unnoticed here; a comparison of whole files shows it.
            if (!parse_entry_line(line.c_str(), stamp, a, t) || !chain_track_valid(a, t))
                out.push_back(line + "\n");
        }
        return out;
    }
    std::vector<std::string> kept_lines() const
    {
        std::vector<std::string> out = kept;
        out.back() += "\n";  // the rewrite ends the last line
        return out;
    }
    // The second line names a track of the table but has no hexadecimal stamp, and the third
    // parses but lies past the table. The others have no stamp to read at all.
    const std::vector<std::string> kept = {
        "# Friday night, by hand\n",
        "X 0001/03 no stamp in front\n",
        "0000000C 9021/01 past the table\n",
        std::string(300, 'z') + "\n",  // longer than one read of a line
        "no line feed at the end",
    };
};

TEST_F(HandEditedPlaylists, EveryRewriteKeepsTheLinesItCannotRead)
{
    const Tracks hand{{1, 1}, {1, 2}, {1, 4}, {1, 5}};
    static const struct {
        const char* what;
        int code;
        const char* name;
        std::pair<int, int> track;
        Tracks expected;  // empty: any order of the hand entries
    } cases[] = {
        {"add", PLIST_ADD, "hand", {2, 1}, {{1, 1}, {1, 2}, {1, 4}, {1, 5}, {2, 1}}},
        {"delete", PLIST_DELETE, "hand", {1, 2}, {{1, 1}, {1, 4}, {1, 5}}},
        {"delete an entry moved right", PLIST_DELETE, "hand", {1, 1}, {{1, 2}, {1, 4}, {1, 5}}},
        {"up", PLIST_UP, "hand", {1, 4}, {{1, 1}, {1, 4}, {1, 2}, {1, 5}}},
        {"down", PLIST_DOWN, "hand", {1, 1}, {{1, 2}, {1, 1}, {1, 4}, {1, 5}}},
        {"next", PLIST_NEXT, "hand", {1, 5}, {{1, 5}, {1, 1}, {1, 2}, {1, 4}}},
        {"shuffle", PLIST_SHUFFLE, "hand", {0, 0}, {}},
        {"clear", PLIST_CLEAR, "hand", {0, 0}, {{1, 1}, {1, 2}}},
        {"update", PLIST_UPDATE, "current.lst", {0, 0}, {{1, 1}, {1, 2}, {1, 4}, {1, 5}}},
        {"get", PLIST_GET, "current.lst", {0, 0}, {{1, 1}, {1, 2}, {1, 4}, {1, 5}}},
        {"read", PLIST_READ, "current.lst", {0, 0}, {{1, 1}, {1, 2}, {1, 4}, {1, 5}}},
        {"now", PLIST_NOW, "current.lst", {1, 5}, {{1, 5}, {1, 1}, {1, 2}, {1, 4}}},
        {"history", PLIST_HISTORY, "current.lst", {1, 1}, {{1, 2}, {1, 4}, {1, 5}}},
    };
    for (const auto& c : cases) {
        // Every case gets the same file anew. After each one the kept lines are compared for
        // content and order; their places among the entries are checked once, at the end.
        write("PlayLists/" + std::string(c.name), hand_file());
        request(c.code, c.track.first, c.track.second, c.name, c.code != PLIST_NOW && c.code != PLIST_HISTORY);
        EXPECT_EQ(other_lines(c.name), kept_lines()) << c.what;
        // A shuffle gives no order to expect, so the sorted entries are compared instead.
        Tracks after = tracks_of(c.name), sorted = after;
        std::sort(sorted.begin(), sorted.end());
        if (c.expected.empty())
            EXPECT_EQ(sorted, hand) << c.what;
        else
            EXPECT_EQ(after, c.expected) << c.what;
        drain();
    }
    int64_t stamp;
    int a = 0, t = 0;
    EXPECT_TRUE(parse_entry_line(read("history.hst").c_str(), stamp, a, t));
    EXPECT_EQ((std::pair<int, int>{a, t}), (std::pair<int, int>{1, 1})) << "the entry moved right was played";

    // In place: after as many entries as before, the long line whole, and
    // the last line given the line feed it lacked.
    write("PlayLists/current.lst", hand_file());
    request(PLIST_UPDATE, 0, 0, "current.lst");
    EXPECT_EQ(read("PlayLists/current.lst"), kept[0] + entry(1, 1) + entry(1, 2) + kept[1] + entry(1, 4) +
                                                 kept[2] + kept[3] + entry(1, 5) + kept[4] + "\n");
}

// Copies between a playlist and the queue keep each file's own other lines
// in that file: they are no entries to copy.
TEST_F(HandEditedPlaylists, AppendAndKeepLeaveEachFileItsOwnLines)
{
    write("PlayLists/current.lst", hand_file());
    write("PlayLists/extra", "# extra\n" + entry(3, 3));
    // Of extra just 3/3 is copied; its note stays behind, and the queue's own lines survive the
    // rewrite.
    request(PLIST_APPEND, 0, 0, "extra");
    EXPECT_EQ(other_lines("current.lst"), kept_lines());
    EXPECT_EQ(tracks_of("current.lst"), (Tracks{{1, 1}, {1, 2}, {1, 4}, {1, 5}, {3, 3}}));
    EXPECT_EQ(read("PlayLists/extra"), "# extra\n" + entry(3, 3)) << "the named list is only read";
    drain();

    // saved exists before the keep. Its four entries give way to those of the queue, while its own
    // lines stay and the note of the queue does not come over.
    write("PlayLists/saved", hand_file());
    write("PlayLists/current.lst", "# queue\n" + entry(3, 3) + entry(3, 4));
    request(PLIST_KEEP, 0, 0, "saved");
    EXPECT_EQ(other_lines("saved"), kept_lines());
    EXPECT_EQ(tracks_of("saved"), (Tracks{{3, 3}, {3, 4}}));
    EXPECT_EQ(read("PlayLists/current.lst"), "# queue\n" + entry(3, 3) + entry(3, 4));
}

TEST_F(Playlists, DeletingLetsTheSlotsAndTheTemporaryMediaGo)
{
    make_album(9000, 2);
    write("Media/9000_01.wav", "RIFF");
    write_list("current.lst", {{1, 1, OLD}, {1, 2, OLD}, {9000, 1, OLD}, {1, 3, OLD}});
    // From here the handle belongs to the slot: the delete clears the slot's pointer and the test
    // does not close the file itself.
    FILE* held = fopen("Media/9000_01.wav", "r");
    playlist_track = TrackSlot{};
    playlist_track.album_no = 9000;
    playlist_track.track_no = 1;
    playlist_track.state = SLOT_PLIST_READY;
    playlist_track.file = held;
    album[9000].entries[1].play_count = 4;

    // Deleting 9000/1 empties the slot that held it and removes the media file, along with the
    // online mark and the play count in the album table.
    request(PLIST_DELETE, 9000, 1, "current.lst");
    EXPECT_EQ(playlist_track.state, SLOT_EMPTY);
    EXPECT_EQ(playlist_track.album_no, 0);
    EXPECT_EQ(playlist_track.file, nullptr);
    EXPECT_EQ(album[9000].entries[1].online, 0);
    EXPECT_EQ(album[9000].entries[1].play_count, 0);
    EXPECT_FALSE(exists("Media/9000_01.wav"));
    drain();

    // The other slot: a retrieval of 1/3 is under way, and deleting that entry calls it off. Here
    // the album goes back to NO_ALBUM, not to 0, and CANCELLED with the album and track is the
    // first thing the bystander hears.
    retrieve_track.album_no = 1;
    retrieve_track.track_no = 3;
    retrieve_track.retrieving = 1;
    request(PLIST_DELETE, 1, 3, "current.lst");
    EXPECT_EQ(retrieve_track.album_no, NO_ALBUM);
    EXPECT_EQ(retrieve_track.retrieving, 0);
    auto cancelled = to_bystander();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->code, (uint64_t)CANCELLED);
    EXPECT_EQ(cancelled->p2, 1);
    EXPECT_EQ(cancelled->p3, 3);
    EXPECT_EQ(tracks_of("current.lst"), (Tracks{{1, 1}, {1, 2}}));
}

}  // namespace
