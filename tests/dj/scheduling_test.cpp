// The scheduling step and the DJ's children, in the test process: which
// slot plays when both are ready, a half-prepared queue entry giving way to
// a ready pick, one picker at a time, and children that end without their
// report.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "catalogue/album.h"
#include "control/control.h"
#include "dj/dj_children.h"
#include "dj/dj_control.h"
#include "dj/track_slot.h"
#include "harness/pulse_fixture.h"
#include "harness/tones.h"
#include "harness/work_dir.h"
#include "playlists/chain.h"
#include "playlists/playlist_control.h"
#include "playlists/progression.h"
#include "server/startup.h"
#include "sound/player.h"
#include "server/message.h"
#include <ctime>
#include <optional>

namespace {
bool fail_forks = false;
}

// Every fork of this test program goes through here (the server's code is
// linked into it), so that a test can make the children fail to start.
extern "C" pid_t fork()
{
    if (fail_forks) {
        errno = EAGAIN;
        return -1;
    }
    static auto real = reinterpret_cast<pid_t (*)()>(dlsym(RTLD_NEXT, "fork"));
    return real();
}

namespace {

using mevra_test::WorkDir;

class SchedulingStep : public WorkDir {
protected:
    void SetUp() override
    {
        WorkDir::SetUp();
        for (SocketPair* p : {&play_sock, &pick_sock, &prep_sock, &fd_sock})
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, *p), 0);
        use_loop_hooks(control_hooks);
        reset_track_slots();
        pending_preparer = playlist_preparer = 0;
        clear_unusable_entry();
        player_settings = PlayerSettings{false, 0.0f, false, "true"};
        write("Data/cd0001", mevra_test::tone_album("A", "Tones", 3));
        for (int t = 1; t <= 3; ++t)
            write("Media/0001_0" + std::to_string(t) + ".wav", mevra_test::tone_wav(1000 + 300 * t, 0.5));
        load_catalogue();
    }
    void TearDown() override
    {
        fail_forks = false;
        for (int pid : {play_pid, pending_track.pid, pending_preparer, playlist_preparer})
            if (pid > 0) kill(pid, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        auto_dj_state = DJ_STOPPED;
        free_chain(plist_head);
        plist_head = nullptr;
        for (SocketPair* p : {&play_sock, &pick_sock, &prep_sock, &fd_sock}) {
            close((*p)[0]);
            close((*p)[1]);
        }
        WorkDir::TearDown();
    }
    // A slot holding track t of album 1, measured (or being measured).
    static void fill(TrackSlot& slot, int t, int32_t state)
    {
        slot.album_no = 1;
        slot.track_no = t;
        slot.entry = &album[1].entries[t];
        char name[32];
        track_file_name(1, t, name, sizeof name);
        slot.file = fopen(name, "r");
        slot.start = 44;
        slot.end = 44 + 4 * 22050;
        slot.scale = 1.0f;
        slot.pseudo_stereo = 0;
        slot.state = state;
    }
    void queue(const std::string& tracks)
    {
        std::string text;
        for (char t : tracks) text += std::string("00000000 0001/0") + t + " A - B [00:01]\n";
        write("PlayLists/current.lst", text);
    }

    PulseServer pulse;
};

TEST_F(SchedulingStep, AReadyQueueEntryWinsAndTheDjsChoiceWaits)
{
    ASSERT_TRUE(pulse.start());
    queue("2");
    auto_dj_state = DJ_RUNNING;
    fill(playlist_track, 2, SLOT_PLIST_READY);
    fill(pending_track, 3, SLOT_READY);
    process_playlist();
    EXPECT_EQ(playing_track.track_no, 2);
    EXPECT_GT(play_pid, 0);
    EXPECT_EQ(auto_dj_state, DJ_PLAYING);
    EXPECT_EQ(pending_track.state, SLOT_READY);
    EXPECT_EQ(pending_track.track_no, 3);
    EXPECT_EQ(playlist_track.state, SLOT_EMPTY) << "the queue holds nothing else to prepare";
    EXPECT_EQ(read("PlayLists/current.lst").substr(8, 9), " 0001/02 ");
}

TEST_F(SchedulingStep, AHalfPreparedQueueEntryGivesWayToAReadyChoiceAtAHandoverOnly)
{
    ASSERT_TRUE(pulse.start());
    queue("12");
    auto_dj_state = DJ_RUNNING;
    fill(playlist_track, 1, SLOT_PLIST_PREPARING);
    // The half-prepared entry's stream, on a file of its own, to see it closed.
    fclose(playlist_track.file);
    write("probe", "RIFF");
    playlist_track.file = fopen("probe", "r");
    int fd = fileno(playlist_track.file);
    struct stat probe;
    ASSERT_EQ(fstat(fd, &probe), 0);
    fill(pending_track, 3, SLOT_READY);
    // Not when the DJ starts: the queue's entry is waited for.
    process_playlist();
    EXPECT_EQ(playing_track.album_no, NO_TRACK_ALBUM);
    EXPECT_EQ(playlist_track.state, SLOT_PLIST_PREPARING);
    // At the end of a track, the ready choice spares a gap.
    track_ending = true;
    process_playlist();
    track_ending = false;
    EXPECT_EQ(playing_track.track_no, 3);
    EXPECT_EQ(pending_track.state, SLOT_PICKING) << "a new pick for the next time";
    // The half-prepared entry was closed and is being prepared again.
    EXPECT_EQ(playlist_track.state, SLOT_PLIST_PREPARING);
    EXPECT_EQ(playlist_track.track_no, 1);
    EXPECT_GT(playlist_preparer, 0);
    struct stat now;
    EXPECT_TRUE(fstat(fd, &now) != 0 || now.st_ino != probe.st_ino) << "closed";
}

// The queue's order decides what plays next: an entry measured to follow
// the playing track gives way when an edit puts another entry before it.
TEST_F(SchedulingStep, TheEntryMeasuredNextGivesWayWhenTheQueueOrderChanges)
{
    struct {
        const char* edit;
        int code, track;
        int next;         // the track in the queue's slot afterwards
        int32_t state;
    } cases[] = {
        {"another entry moved next", PLIST_NEXT, 3, 3, SLOT_PLIST_PREPARING},
        {"the measured entry moved next again", PLIST_NEXT, 2, 2, SLOT_PLIST_READY},
        {"an entry added at the end", PLIST_ADD, 3, 2, SLOT_PLIST_READY},
        {"the measured entry moved down", PLIST_DOWN, 2, 3, SLOT_PLIST_PREPARING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edit);
        queue(c.code == PLIST_ADD ? "12" : "123");
        read_playlist(QUEUE_NAME);
        auto_dj_state = DJ_PLAYING;
        playing_track.album_no = 1;
        playing_track.track_no = 1;
        fill(playlist_track, 2, SLOT_PLIST_READY);
        Message edit;
        clear_message(edit, c.code);
        edit.p2 = 1;
        edit.p3 = c.track;
        set_text(edit, QUEUE_NAME);
        playlist_control(edit);
        EXPECT_EQ(playlist_track.track_no, c.next);
        EXPECT_EQ(playlist_track.state, c.state);
        if (playlist_track.file) fclose(playlist_track.file);
        for (int pid : {playlist_preparer, pending_track.pid, pending_preparer})
            if (pid > 0) kill(pid, SIGKILL);
        reset_track_slots();
        playlist_track.file = nullptr;
        playlist_preparer = pending_preparer = 0;
        playing_track.album_no = NO_TRACK_ALBUM;
    }
}

TEST_F(SchedulingStep, AReportForATrackNoLongerInTheSlotIsIgnored)
{
    // The queue's head was measured, taken out by an edit, and the slot
    // filled with the next entry before the first preparer answered.
    fill(playlist_track, 2, SLOT_PLIST_PREPARING);
    fill(pending_track, 3, SLOT_PREPARING);
    auto report = [](int64_t state, int track, const char* text) {
        Message msg;
        clear_message(msg, TRACK_PREPARED);
        msg.origin = prep_sock[1];
        msg.p1 = 1;
        msg.p2 = state;
        msg.p3 = track;
        set_text(msg, text);
        dj_control(msg);
    };
    report(SLOT_PLIST_PREPARING, 1, "1000 2000 0.5 0");
    report(SLOT_PREPARING, 1, "1000 2000 0.5 0");
    EXPECT_EQ(playlist_track.state, SLOT_PLIST_PREPARING) << "the old track's result";
    EXPECT_EQ(pending_track.state, SLOT_PREPARING);
    report(SLOT_PLIST_PREPARING, 2, "44 88244 0.75 1");
    EXPECT_EQ(playlist_track.state, SLOT_PLIST_READY);
    EXPECT_EQ(playlist_track.end, 88244);
    EXPECT_FLOAT_EQ(playlist_track.scale, 0.75f);
    report(SLOT_PREPARING, 3, "44 88244 0.5 0");
    EXPECT_EQ(pending_track.state, SLOT_READY);
}

TEST_F(SchedulingStep, OnePickerAtATimeAndNoneWithNothingOnline)
{
    auto_dj_state = DJ_RUNNING;
    queue("");
    process_playlist();
    ASSERT_EQ(pending_track.state, SLOT_PICKING);
    int picker = pending_track.pid;
    EXPECT_GT(picker, 0);
    process_playlist();
    EXPECT_EQ(pending_track.pid, picker) << "a second step starts no second picker";

    kill(picker, SIGKILL);
    waitpid(picker, nullptr, 0);
    reset_track_slots();
    auto_dj_state = DJ_RUNNING;
    online_tracks = 0;
    process_playlist();
    EXPECT_EQ(pending_track.state, SLOT_EMPTY);
    EXPECT_EQ(pending_track.pid, 0);

    // Stopped or stopping: nothing at all.
    online_tracks = 3;
    for (int32_t state : {DJ_STOPPED, DJ_STOPPING}) {
        auto_dj_state = state;
        process_playlist();
        EXPECT_EQ(pending_track.state, SLOT_EMPTY);
        EXPECT_EQ(playlist_track.state, SLOT_EMPTY);
    }
}

TEST_F(SchedulingStep, AChildThatEndsWithoutItsReportIsMadeGood)
{
    auto_dj_state = DJ_STOPPED;  // nothing starts again inside the test
    // A preparer of the queue's entry: the entry is passed over for now.
    fill(playlist_track, 2, SLOT_PLIST_PREPARING);
    playlist_preparer = 4242;
    EXPECT_TRUE(dj_child_ended(4242));
    EXPECT_EQ(playlist_track.state, SLOT_EMPTY);
    EXPECT_TRUE(entry_unusable(1, 2));
    EXPECT_NE(log().find("Prepare ended without TRACK_PREPARED: 0001/02 not used"), std::string::npos);
    queue("23");
    auto_dj_state = DJ_RUNNING;
    online_tracks = 0;
    scan_playlist();
    EXPECT_EQ(playlist_track.track_no, 3);
    auto_dj_state = DJ_STOPPED;

    // A preparer of the DJ's choice, and a picker: their slot is free again.
    fill(pending_track, 1, SLOT_PREPARING);
    pending_preparer = 4243;
    EXPECT_TRUE(dj_child_ended(4243));
    EXPECT_EQ(pending_track.state, SLOT_EMPTY);
    pending_track.state = SLOT_PICKING;
    pending_track.pid = 4244;
    EXPECT_TRUE(dj_child_ended(4244));
    EXPECT_EQ(pending_track.state, SLOT_EMPTY);
    EXPECT_EQ(pending_track.pid, 0);

    // A player: its track counts as played and leaves the queue for the history.
    queue("1");
    fill(playing_track, 1, SLOT_READY);
    play_pid = 4245;
    EXPECT_TRUE(dj_child_ended(4245));
    EXPECT_EQ(play_pid, 0);
    EXPECT_EQ(playing_track.album_no, NO_TRACK_ALBUM);
    EXPECT_NE(log().find("Player ended without TRACK_PLAYED: 0001/01 counted as played"),
              std::string::npos);
    EXPECT_NE(read("history.hst").find(" 0001/01 "), std::string::npos);
    EXPECT_EQ(album[1].entries[1].play_count, 1);

    EXPECT_FALSE(dj_child_ended(4246)) << "not a child of the DJ";
}

}  // namespace

namespace {

TEST_F(SchedulingStep, APickIsAcceptedOrAskedForAgain)
{
    auto_dj_state = DJ_PLAYING;  // no scheduling step at the handler's end
    static Message picked;
    auto report = [&](int64_t origin, int t, const char* text) {
        clear_message(picked, TRACK_PICKED);
        picked.origin = origin;
        picked.p2 = 1;
        picked.p3 = t;
        set_text(picked, text);
        dj_control(picked);
    };
    int64_t before = time(nullptr) - 100;
    album[1].entries[2].last_picked = before;
    album[1].entries[2].last_played = 0;
    pending_track.state = SLOT_PICKING;
    pending_track.pick_toggle = 0;

    report(7, 2, "1 0 864000");
    EXPECT_EQ(pending_track.state, SLOT_PICKING) << "a report from a client is no pick";

    report(pick_sock[1], 2, "1 0 864000");
    EXPECT_EQ(pending_track.state, SLOT_PREPARING);
    EXPECT_EQ(pending_track.track_no, 2);
    EXPECT_EQ(pending_track.pick_toggle, 1);
    EXPECT_NE(pending_track.file, nullptr);
    EXPECT_GT(pending_preparer, 0);
    EXPECT_EQ(album[1].entries[2].last_played, before) << "never played: it takes the last pick";
    EXPECT_GE(album[1].entries[2].last_picked, before + 100);

    // The same track again is refused, and the next pick rests half as long.
    kill(pending_preparer, SIGKILL);
    pending_preparer = 0;
    fclose(pending_track.file);
    pending_track.file = nullptr;
    pending_track.state = SLOT_PICKING;
    pending_track.pid = 0;
    report(pick_sock[1], 2, "0 5 1000");
    EXPECT_EQ(pending_track.state, SLOT_PICKING);
    EXPECT_GT(pending_track.pid, 0) << "a new picker";
    Message next;
    int got;
    ASSERT_TRUE(read_message(pick_sock[1], next, got, nullptr));
    long rest = -1;
    int t_used = -1, count = -1;
    sscanf(next.text, "%d %d %ld", &t_used, &count, &rest);
    EXPECT_LE(rest, 500);
    EXPECT_EQ(t_used, 0) << "the toggle is still the one it was";

    // Numbers outside the table: nothing to prepare; the slot is free again.
    pending_track.pid = 0;
    clear_message(picked, TRACK_PICKED);
    picked.origin = pick_sock[1];
    picked.p2 = 9021;
    picked.p3 = 1;
    dj_control(picked);
    EXPECT_EQ(pending_track.state, SLOT_EMPTY);
}

}  // namespace

namespace {

// What the scan of the queue passes over: the playing track wherever it
// stands, a track not ripped yet, and a media file that is no WAV file.
// Track 2 is the one made unusable; the queue itself is never changed.
TEST_F(SchedulingStep, TheScanPassesOverThePlayingTrackAndEveryUnusableFile)
{
    // A media file of n bytes that begins with head.
    auto file = [](const char* head, size_t n) {
        std::string s(n, 'x');  // no field after the first four bytes is looked at
        return s.replace(0, 4, head);
    };
    const struct {
        const char* what;
        const char* queue;
        int playing;                        // track now playing, 0 none
        bool offline;                       // track 2 not ripped yet
        std::optional<std::string> media2;  // track 2's media file, if there is one
        int prepared;                       // the track the scan prepares, 0 none
        const char* logged;                 // expected in the log; nullptr: no complaint of a file
    } cases[] = {
        {"the playing head, then a track not ripped", "123", 1, true, file("RIFF", 44), 3, nullptr},
        {"the playing track queued twice", "11", 1, false, file("RIFF", 44), 0, nullptr},
        {"a 43-byte file", "23", 0, false, file("RIFF", 43), 3,
         "Cannot read WAV file header Media/0001_02.wav - "},
        {"a 44-byte RIFF file", "23", 0, false, file("RIFF", 44), 2, nullptr},
        {"44 bytes that are no RIFF", "23", 0, false, file("RIFX", 44), 3,
         "Media/0001_02.wav is not a WAV file"},
        {"no media file", "23", 0, false, std::nullopt, 3,
         "MediaFile 0001_02 not found - No such file or directory"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        queue(k.queue);
        const std::string queued = read("PlayLists/current.lst");
        if (k.playing) {
            playing_track.album_no = 1;
            playing_track.track_no = k.playing;
        }
        album[1].entries[2].online = k.offline ? 0 : 1;
        if (k.media2)
            write("Media/0001_02.wav", *k.media2);
        else
            unlink("Media/0001_02.wav");
        // Left over from an earlier track: an empty slot's numbers are reset.
        playlist_track.album_no = 1;
        playlist_track.track_no = 9;
        const size_t log_before = log().size();

        int started = scan_playlist();

        std::string logged = log().substr(log_before);
        EXPECT_EQ(started, k.prepared ? 1 : 0);
        if (k.prepared) {
            EXPECT_EQ(playlist_track.state, SLOT_PLIST_PREPARING);
            EXPECT_EQ(playlist_track.album_no, 1);
            EXPECT_EQ(playlist_track.track_no, k.prepared);
            EXPECT_EQ(playlist_track.entry, &album[1].entries[k.prepared]);
            EXPECT_NE(playlist_track.file, nullptr);
            EXPECT_GT(playlist_preparer, 0);
        } else {
            EXPECT_EQ(playlist_track.state, SLOT_EMPTY);
            EXPECT_EQ(playlist_track.album_no, 0);
            EXPECT_EQ(playlist_track.track_no, 0);
        }
        if (k.logged) {
            EXPECT_NE(logged.find(k.logged), std::string::npos) << logged;
        } else {
            EXPECT_EQ(logged.find("WAV"), std::string::npos) << logged;
            EXPECT_EQ(logged.find("MediaFile"), std::string::npos) << logged;
        }
        EXPECT_EQ(read("PlayLists/current.lst"), queued) << "passed-over entries stay queued";

        if (playlist_preparer > 0) {
            kill(playlist_preparer, SIGKILL);
            waitpid(playlist_preparer, nullptr, 0);
        }
        if (playlist_track.file) fclose(playlist_track.file);
        playlist_track.file = nullptr;
        reset_track_slots();
        playlist_preparer = 0;
    }
}

// The playing time is the playable part in whole seconds, cut down.
TEST_F(SchedulingStep, ThePlayingTimeCountsWholeSecondsOfThePlayablePart)
{
    static const struct {
        int64_t bytes;
        int32_t seconds;
    } cases[] = {{30 * 176400, 30}, {30 * 176400 - 1, 29}};
    online_tracks = 0;  // no picker: only the player is started
    for (const auto& k : cases) {
        SCOPED_TRACE(k.bytes);
        queue("");
        auto_dj_state = DJ_RUNNING;
        fill(playing_track, 1, SLOT_PLIST_READY);
        playing_track.start = 1000;
        playing_track.end = 1000 + k.bytes;
        time_t before = time(nullptr);

        start_player();

        EXPECT_EQ(playing_time, k.seconds);
        EXPECT_GE(then, before);
        EXPECT_LE(then, time(nullptr));
        EXPECT_EQ(auto_dj_state, DJ_PLAYING);
        EXPECT_GT(play_pid, 0);
        EXPECT_EQ(read("PlayLists/current.lst").substr(8, 9), " 0001/01 ") << "moved to the head";

        if (play_pid > 0) {
            kill(play_pid, SIGKILL);
            waitpid(play_pid, nullptr, 0);
        }
        play_pid = 0;
        fclose(playing_track.file);
        reset_track_slots();
    }
}

// A child that cannot be forked must not leave its slot waiting for a
// report that never comes: the slot is freed, and once forking works again
// the queue goes on.
TEST_F(SchedulingStep, AChildThatCannotBeForkedFreesItsSlot)
{
    queue("12");
    auto_dj_state = DJ_RUNNING;
    fail_forks = true;
    process_playlist();
    EXPECT_EQ(playlist_track.state, SLOT_EMPTY) << "no preparer will report";
    EXPECT_EQ(playlist_track.file, nullptr);
    EXPECT_EQ(pending_track.state, SLOT_EMPTY) << "no picker will report";
    EXPECT_EQ(pending_track.pid, 0);
    EXPECT_NE(log().find("Prepare fork failed"), std::string::npos);
    EXPECT_NE(log().find("Pick fork failed"), std::string::npos);

    fail_forks = false;
    process_playlist();
    EXPECT_EQ(playlist_track.state, SLOT_PLIST_PREPARING);
    EXPECT_GT(playlist_preparer, 0);
    EXPECT_EQ(pending_track.state, SLOT_PICKING);
    EXPECT_GT(pending_track.pid, 0);
}

}  // namespace
