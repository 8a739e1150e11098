// A child that cannot be forked must not leave its slot waiting for a
// report that never comes: the scheduling step frees it, and once forking
// works again the queue goes on.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "catalogue/album.h"
#include "control/control.h"
#include "dj/dj_children.h"
#include "dj/track_slot.h"
#include "harness/tones.h"
#include "harness/work_dir.h"
#include "playlists/chain.h"
#include "playlists/progression.h"
#include "server/startup.h"

namespace {
bool fail_forks = false;
}

// Every fork of this test program goes through here (the server's code is
// linked into it), so a test can make the children fail to start.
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

class ForkFailure : public mevra_test::WorkDir {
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
        write("Data/cd0001", mevra_test::tone_album("A", "Tones", 2));
        for (int t = 1; t <= 2; ++t)
            write("Media/0001_0" + std::to_string(t) + ".wav", mevra_test::tone_wav(1000 + 300 * t, 0.5));
        write("PlayLists/current.lst", "00000000 0001/01 A - B [00:01]\n00000000 0001/02 A - B [00:01]\n");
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
};

TEST_F(ForkFailure, FreesTheSlotsAndTheQueueGoesOnOnceForksWork)
{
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
