// What a child of the control process keeps of its parent's descriptors,
// and that it does not outlive the process that forked it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/children.h"
#include "server/service.h"

namespace {

bool open_fd(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

class ForkedChild : public ::testing::Test {
protected:
    void SetUp() override
    {
        c_sock = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GT(c_sock, 0);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pairs[i]), 0);
            clients[i] = ClientSlot{1, pairs[i][0], i, 0, 0};  // the second one listens
        }
    }
    void TearDown() override
    {
        close(c_sock);
        c_sock = 0;
        for (int i = 0; i < 2; ++i) {
            close(pairs[i][0]);
            close(pairs[i][1]);
            clients[i] = ClientSlot{};
        }
    }
    // Runs fork_child(keeps); the child's exit status tells which of the
    // service socket, the plain client and the listener it still had open.
    int kept(ChildKeeps keeps)
    {
        int service = c_sock, plain = clients[0].fd, listener = clients[1].fd;
        pid_t pid = fork_child(keeps);
        if (pid == 0)
            _exit((open_fd(service) ? 1 : 0) | (open_fd(plain) ? 2 : 0) | (open_fd(listener) ? 4 : 0) |
                  (c_sock == -1 && !clients[0].in_use ? 8 : 0));
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int pairs[2][2];
};

TEST_F(ForkedChild, ClosesTheServiceSocketAndTheConnectionsItHasNoUseFor)
{
    EXPECT_EQ(kept(ChildKeeps::no_clients), 8) << "nothing kept, and the numbers forgotten";
    EXPECT_EQ(kept(ChildKeeps::audio_clients), 4 | 8) << "only the listener kept";
    EXPECT_TRUE(open_fd(c_sock)) << "the parent keeps everything";
    EXPECT_TRUE(open_fd(clients[0].fd));
}

TEST_F(ForkedChild, EndsWithItsParent)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t middle = fork();
    if (middle == 0) {
        // A parent that forks a child and is killed at once.
        close(report[0]);
        pid_t child = fork_child();
        if (child == 0) {
            pause();
            _exit(0);
        }
        (void)!write(report[1], &child, sizeof child);
        pause();
        _exit(0);
    }
    close(report[1]);
    pid_t child = 0;
    ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(report[0]);
    kill(middle, SIGKILL);
    waitpid(middle, nullptr, 0);
    // The child, handed to another parent, is killed: it is gone, or a zombie.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        char path[64], state = 0;
        snprintf(path, sizeof path, "/proc/%d/stat", child);
        FILE* f = fopen(path, "r");
        if (!f) {
            gone = true;
            break;
        }
        if (fscanf(f, "%*d (%*[^)]) %c", &state) == 1 && (state == 'Z' || state == 'X')) gone = true;
        fclose(f);
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone) << "child " << child << " outlived its parent";
    if (!gone) kill(child, SIGKILL);
    waitpid(child, nullptr, WNOHANG);  // when this process took it in
}

}  // namespace
