// Track status requests run in the control process's own handler: what each
// code does to each status, what is written, and OFFLINE in full.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "catalogue/album.h"
#include "catalogue/status.h"
#include "sound/player.h"
#include "catalogue_fixture.h"
#include "dj/dj_children.h"
#include "dj/track_slot.h"
#include "playlists/chain.h"
#include "playlists/playlist_file.h"
#include "server/service.h"
#include "server/startup.h"

using mevra_test::CatalogueDir;
using mevra_test::entry_lines;
using mevra_test::Reply;

namespace {

// Album 12 of three tracks, every one online, track 2 with the given status.
std::string album_12(char status2, int online2 = 1)
{
    // The tests compare this text byte for byte with the album file, so its layout must match what
    // the server writes. Entry 0 is the album; in a track's third line the second field is the
    // status and the fourth the online flag.
    std::string text = entry_lines("Some Artist", "Some Album", "41:07 - 00000000 0 A60B3F0C 0");
    for (int t = 1; t <= 3; ++t) {
        char third[64];
        snprintf(third, sizeof third, "03:58 %c 00000000 %d 00000000 0", t == 2 ? status2 : '-',
                 t == 2 ? online2 : 1);
        text += entry_lines("Some Artist", "Song " + std::to_string(t), third);
    }
    return text;
}

// Calls status_modify() directly in the test process, so the album table, the queue and the DJ's
// slots are globals that one test could hand on to the next; SetUp() and TearDown() put them back.
// Requests go out in the name of the first client, whose messages broadcast() returns in order.
class Status : public CatalogueDir {
protected:
    void SetUp() override
    {
        CatalogueDir::SetUp();
        load(album_12('-'));
        reset_track_slots();
        // No player runs by default. The skip test leaves the pid of a child it has reaped here,
        // and OFFLINE must not signal that number in a later test.
        play_pid = 0;
        pending_preparer = 0;
    }
    void TearDown() override
    {
        free_chain(plist_head);
        plist_head = nullptr;
        // Still open when a test ended before OFFLINE dropped the choice. It is closed before the
        // slots are reset, while the pointer is sure to be there.
        if (pending_track.file) fclose(pending_track.file);
        reset_track_slots();
        pending_preparer = 0;
        // Some tests change these two; restoring them here also covers a test that a failed ASSERT
        // left early.
        master = 1;
        auto_dj_state = DJ_STOPPED;
        CatalogueDir::TearDown();
    }
    // Album 12 as text, on disk and in memory, with its tracks counted online.
    void load(const std::string& text)
    {
        write("Data/cd0012", text);
        // Memory and file agree after this; a test that wants them to differ writes the file again
        // afterwards. A failed ASSERT leaves only load(), not the calling test.
        ASSERT_EQ(read_album(12), 1);
        max_album = 12;
        // Counted anew because a test may load many times. Entry 0 is the album itself, so the
        // tracks start at 1; album_12('-') gives 3.
        online_tracks = 0;
        for (int t = 1; t <= album[12].track_count; ++t) online_tracks += album[12].entries[t].online;
    }
    void request(int code, int64_t p2, int64_t p3, const char* text = "")
    {
        static Message msg;
        clear_message(msg, code);
        msg.origin = clients[0].fd;
        msg.p2 = p2;
        msg.p3 = p3;
        set_text(msg, text);
        status_modify(msg);
    }
    void expect_reply(int code)
    {
        // Takes the next message whatever its code, so calling this right after request() also
        // checks that the reply comes before the broadcasts. The values are the same for each
        // code, even where nothing was changed.
        auto r = broadcast();
        ASSERT_TRUE(r) << "no reply";
        EXPECT_EQ(r->code, (uint64_t)code);
        EXPECT_EQ(r->p2, 1);
        EXPECT_EQ(r->p3, 0);
        EXPECT_EQ(r->text, "");
    }
    void queue(std::initializer_list<std::pair<int, int>> tracks) { queue_of(tracks); }
    void queue_of(const std::vector<std::pair<int, int>>& tracks)
    {
        ChainNode* head = nullptr;
        ChainBuilder b(head);
        for (auto [a, t] : tracks) b.append(a, t, 0x60000000);
        ASSERT_EQ(write_chain_file("PlayLists/current.lst", head), WriteResult::ok);
        free_chain(head);
    }
    std::vector<std::pair<int, int>> queued()
    {
        // Read from the file again, so the result shows what was saved and not what an earlier
        // call left in plist_head.
        read_playlist(QUEUE_NAME);
        std::vector<std::pair<int, int>> out;
        for (const ChainNode* n = plist_head; n; n = n->next) out.emplace_back(n->album_no, n->track_no);
        return out;
    }
};

TEST_F(Status, EveryCodeOnEveryStatus)
{
    constexpr char UNWRITTEN = 0;
    static const struct {
        int code;
        char old, expected;  // expected: the status in the file, UNWRITTEN when not rewritten
    } cases[] = {
        {UNPLAYABLE, '-', 'U'}, {UNPLAYABLE, 'S', 'U'}, {UNPLAYABLE, 'N', 'U'}, {UNPLAYABLE, 'U', 'U'},
        {OFFLINE, '-', '-'},    {OFFLINE, 'S', '-'},    {OFFLINE, 'N', '-'},    {OFFLINE, 'U', 'U'},
        {SHORTLIST, '-', 'S'},  {SHORTLIST, 'S', 'S'},  {SHORTLIST, 'N', 'S'},  {SHORTLIST, 'U', 'S'},
        {DONOTPLAY, '-', '-'},  {DONOTPLAY, 'S', '-'},  {DONOTPLAY, 'N', '-'},
        {DONOTPLAY, 'U', UNWRITTEN},
        {NO_SELECT, '-', 'N'},  {NO_SELECT, 'S', 'N'},  {NO_SELECT, 'N', 'N'},
        {NO_SELECT, 'U', UNWRITTEN},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.code) + " on '" + k.old + "'");
        load(album_12(k.old));
        request(k.code, 12, 2);
        expect_reply(k.code);
        // A 'U' stays under DONOTPLAY and NO_SELECT. The sender still gets the normal reply, so
        // only the missing broadcast and the unchanged file tell that the change was refused.
        if (k.expected == UNWRITTEN) {
            EXPECT_FALSE(broadcast(20)) << "nothing is written";
            EXPECT_EQ(read("Data/cd0012"), album_12(k.old));
            continue;
        }
        // Only OFFLINE clears the online flag. For OFFLINE on 'N' the file must equal
        // album_12('-', 0), and the count falls from 3 to 2 + 0 = 2.
        int online = k.code == OFFLINE ? 0 : 1;
        if (k.code == OFFLINE) {
            auto no_change = broadcast();
            ASSERT_TRUE(no_change) << "the queue's answer: the track was not queued";
            EXPECT_EQ(no_change->code, (uint64_t)PLIST_DELETE);
            EXPECT_EQ(no_change->p2, 0xffff);
            EXPECT_EQ(no_change->p3, 99);
        }
        auto w = broadcast();
        ASSERT_TRUE(w) << "the ALBUM_WRITTEN broadcast follows the reply";
        EXPECT_EQ(w->code, (uint64_t)ALBUM_WRITTEN);
        EXPECT_EQ(w->p2, 12);
        EXPECT_EQ(read("Data/cd0012"), album_12(k.expected, online));
        EXPECT_EQ(w->text, read("Data/cd0012"));
        EXPECT_EQ(online_tracks, 2 + online);
    }

    // The codes without an action of their own answer the same and change nothing.
    for (int code : {80, 85, 89, 90, 91, 92, 93, 94, 95}) {
        SCOPED_TRACE(code);
        // From 'S', acting like UNPLAYABLE, OFFLINE, DONOTPLAY or NO_SELECT would change the file.
        // Acting like SHORTLIST would leave the same bytes, which is why the missing broadcast is
        // checked too.
        load(album_12('S'));
        request(code, 12, 2);
        expect_reply(code);
        EXPECT_FALSE(broadcast(20));
        EXPECT_EQ(read("Data/cd0012"), album_12('S'));
    }
}

// The 'U' exceptions look at the status the server held before the request;
// the change itself goes into the album file as it is now.
TEST_F(Status, UnplayableIsJudgedBeforeTheRereadAndTheFileIsChangedAsItIsNow)
{
    // Memory says 'U' and the file '-'. Judged by the file, DONOTPLAY would write '-' again and
    // leave equal bytes, so the missing broadcast is the proof that the status in memory decided.
    load(album_12('U'));
    write("Data/cd0012", album_12('-'));
    request(DONOTPLAY, 12, 2);
    expect_reply(DONOTPLAY);
    EXPECT_FALSE(broadcast(20));
    EXPECT_EQ(read("Data/cd0012"), album_12('-'));

    // The reverse: memory says '-', so the change goes ahead although the file has 'U' by now.
    // Track 3's new title must survive, which it would not if the album in memory were written
    // back.
    load(album_12('-'));
    std::string renamed = album_12('U');
    renamed.replace(renamed.find("Song 3"), 6, "Coda");
    write("Data/cd0012", renamed);
    request(NO_SELECT, 12, 2);
    expect_reply(NO_SELECT);
    ASSERT_TRUE(broadcast());
    std::string expected = album_12('N');
    expected.replace(expected.find("Song 3"), 6, "Coda");
    EXPECT_EQ(read("Data/cd0012"), expected);
}

TEST_F(Status, RequestsForNoTrackAnswerAndWriteNothing)
{
    static const struct {
        const char* what;
        int64_t album, track;
    } cases[] = {
        {"no album", 0xfffe, 2},
        {"outside the table", 9021, 2},
        {"the largest number", 0xffff, 2},
        {"track above 99", 12, 100},
        {"track past the album's last", 12, 4},
        {"album without a file", 20, 1},
        {"temporary album without a file", 9005, 1},
    };
    // For OFFLINE the silence also means no answer from the queue, unlike for a real track that
    // merely is not queued.
    for (const auto& k : cases) {
        for (int code : {UNPLAYABLE, OFFLINE, SHORTLIST, DONOTPLAY, NO_SELECT}) {
            SCOPED_TRACE(std::string(k.what) + ", code " + std::to_string(code));
            request(code, k.album, k.track);
            expect_reply(code);
            EXPECT_FALSE(broadcast(20));
        }
    }
    // A request for album 20 must not leave a cd0020 file, an entry in use or a max_album raised
    // from 12 to 20.
    EXPECT_EQ(names("Data"), std::vector<std::string>{"cd0012"});
    EXPECT_EQ(read("Data/cd0012"), album_12('-'));
    EXPECT_EQ(max_album, 12);
    EXPECT_EQ(album[20].in_use, 0);
    EXPECT_EQ(online_tracks, 3);
}

TEST_F(Status, OfflineDropsTheQueueEntryAndTheFileThenWritesTheAlbum)
{
    for (int t = 1; t <= 3; ++t) write("Media/0012_0" + std::to_string(t) + ".wav", "RIFF");
    queue({{12, 1}, {12, 2}, {12, 3}});
    load(album_12('S'));

    request(OFFLINE, 12, 2);
    expect_reply(OFFLINE);
    auto deleted = broadcast();
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->code, (uint64_t)PLIST_DELETE) << "the queue's answer is the sender's too";
    auto update = broadcast();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->code, (uint64_t)PLIST_UPDATE);
    EXPECT_EQ(update->text, "0012 01\n0012 03\n");
    auto w = broadcast();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->code, (uint64_t)ALBUM_WRITTEN);
    EXPECT_FALSE(broadcast(20));

    EXPECT_EQ(queued(), (std::vector<std::pair<int, int>>{{12, 1}, {12, 3}}));
    EXPECT_EQ(names("Media"), (std::vector<std::string>{"0012_01.wav", "0012_03.wav"}));
    EXPECT_EQ(read("Data/cd0012"), album_12('-', 0));
    EXPECT_EQ(online_tracks, 2);

    // Taking it offline again finds it offline already: the count stays.
    request(OFFLINE, 12, 2);
    expect_reply(OFFLINE);
    // Drops the queue's answer and the album broadcast of the second request. Counting down
    // without a look at the online flag would give 1 below.
    while (broadcast(20)) {}
    EXPECT_EQ(online_tracks, 2);
    EXPECT_EQ(read("Data/cd0012"), album_12('-', 0));
}

// The PLIST_DELETE made for OFFLINE is the asking client's request: it gets
// the playlist handler's answer to it after the acknowledgement, whatever
// became of the queue.
TEST_F(Status, OfflineAnswersTheSenderWithTheQueuesAnswer)
{
    // The field after is the queue expected in the file, and announced tells whether a
    // PLIST_UPDATE comes between the answer and ALBUM_WRITTEN. A playing head gives the same
    // no-change answer as a track that is not queued.
    static const struct {
        const char* what;
        int32_t dj;
        std::vector<std::pair<int, int>> queue, after;
        int64_t p2, p3;
        const char* text;
        bool announced;
    } cases[] = {
        {"queued", DJ_STOPPED, {{12, 1}, {12, 2}}, {{12, 1}}, 0, 2, "current.lst", true},
        {"not queued", DJ_STOPPED, {{12, 1}}, {{12, 1}}, 0xffff, 99, "", false},
        {"the playing head stays", DJ_PLAYING, {{12, 2}, {12, 1}}, {{12, 2}, {12, 1}}, 0xffff, 99, "",
         false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto_dj_state = k.dj;
        load(album_12('-'));
        queue_of(k.queue);
        request(OFFLINE, 12, 2);
        expect_reply(OFFLINE);
        auto answer = broadcast();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->code, (uint64_t)PLIST_DELETE);
        EXPECT_EQ(answer->p2, k.p2);
        EXPECT_EQ(answer->p3, k.p3);
        EXPECT_EQ(answer->text, k.text);
        auto next = broadcast();
        ASSERT_TRUE(next);
        if (k.announced) {
            EXPECT_EQ(next->code, (uint64_t)PLIST_UPDATE);
            next = broadcast();
            ASSERT_TRUE(next);
        }
        EXPECT_EQ(next->code, (uint64_t)ALBUM_WRITTEN);
        EXPECT_FALSE(broadcast(20));
        EXPECT_EQ(queued(), k.after);
    }
}

TEST_F(Status, OfflineOnALocalLeavesTheQueueToTheMaster)
{
    write("Media/0012_02.wav", "RIFF");
    queue({{12, 2}});
    // With master at 0 the queue gives no answer, so ALBUM_WRITTEN follows the reply directly; the
    // media file and the album entry are still dealt with here.
    master = 0;
    request(OFFLINE, 12, 2);
    expect_reply(OFFLINE);
    auto w = broadcast();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->code, (uint64_t)ALBUM_WRITTEN);
    EXPECT_EQ(queued(), (std::vector<std::pair<int, int>>{{12, 2}}));
    EXPECT_FALSE(exists("Media/0012_02.wav"));
    EXPECT_EQ(read("Data/cd0012"), album_12('-', 0));
}

// The DJ's next choice would play from its open file after the file is gone.
TEST_F(Status, OfflineDropsTheDjsNextChoice)
{
    write("Media/0012_02.wav", "RIFF");
    pending_track.album_no = 12;
    pending_track.track_no = 2;
    pending_track.state = SLOT_READY;
    pending_track.file = fopen("Media/0012_02.wav", "re");
    ASSERT_NE(pending_track.file, nullptr);
    request(OFFLINE, 12, 3);
    EXPECT_EQ(pending_track.state, SLOT_READY) << "another track's choice stays";
    EXPECT_NE(pending_track.file, nullptr);

    request(OFFLINE, 12, 2);
    EXPECT_EQ(pending_track.state, SLOT_EMPTY);
    EXPECT_EQ(pending_track.file, nullptr);
    EXPECT_EQ(pending_track.album_no, 0);

    // Still being measured: its preparer is ended, and the DJ gives the slot
    // up when it hears of that end.
    pid_t preparer = fork();
    ASSERT_GE(preparer, 0);
    if (preparer == 0) {
        // Ends the child if no SIGKILL comes; the test then sees SIGALRM and fails instead of
        // hanging.
        alarm(60);
        for (;;) pause();
    }
    pending_preparer = preparer;
    pending_track.album_no = 12;
    pending_track.track_no = 2;
    pending_track.state = SLOT_PREPARING;
    request(OFFLINE, 12, 2);
    int status = 0;
    // The handler must only kill the preparer and not reap it, or this waitpid() would find no
    // child.
    ASSERT_EQ(waitpid(preparer, &status, 0), preparer);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// The player is a stand-in child that reports the signals it receives, in
// order: a marker that the test sends after taking another track offline (a
// wrong skip would be pending before it, and of pending real-time signals
// the lower-numbered is taken first), then the skip.
TEST_F(Status, OfflineSkipsThePlayingTrackOnly)
{
    const int marker = skip_signal() + 1;
    sigset_t both, old;
    sigemptyset(&both);
    sigaddset(&both, skip_signal());
    sigaddset(&both, marker);
    int got_first[2];
    ASSERT_EQ(pipe(got_first), 0);
    // Blocked before the fork so that the child inherits the mask. A signal arriving before its
    // sigwaitinfo() then stays pending, where the default action of a real-time signal would kill
    // it.
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &both, &old), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);  // a skip that never comes ends the stand-in instead of the test run
        siginfo_t first, second;
        if (sigwaitinfo(&both, &first) < 0) _exit(3);
        char c = static_cast<char>(first.si_signo);
        // Reporting the first signal before waiting for the second lets the parent hold back the
        // real skip until the marker is taken; sent sooner, the skip could be taken first as the
        // lower number.
        if (::write(got_first[1], &c, 1) != 1 || sigwaitinfo(&both, &second) < 0) _exit(3);
        // SI_QUEUE means the skip was sent with sigqueue(), and its value must be 0. Exit code 1
        // is a wrong signal or form, 3 a failed call.
        bool ok = first.si_signo == marker && second.si_signo == skip_signal() &&
                  second.si_code == SI_QUEUE && second.si_value.sival_int == 0;
        _exit(ok ? 0 : 1);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    // With the parent's write end closed, the read below returns 0 if the child dies early,
    // instead of blocking.
    close(got_first[1]);

    play_pid = child;
    playing_track.album_no = 12;
    playing_track.track_no = 2;
    request(OFFLINE, 12, 3);
    kill(child, marker);
    char c = 0;
    EXPECT_EQ(::read(got_first[0], &c, 1), 1);
    close(got_first[0]);
    EXPECT_EQ(c, marker) << "taking another track offline skipped the playing one";
    request(OFFLINE, 12, 2);

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the stand-in player was killed by signal "
                                   << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the signals arrived in another order or form";
}

}  // namespace
