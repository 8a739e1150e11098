#include "server/children.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/log.h"
#include "server/service.h"

namespace {

// waitid's id type for a process descriptor (linux/wait.h, which does not
// mix with the C library's headers).
constexpr int id_type_pidfd = 3;

// The C library's own header declares it without C linkage for C++.
int open_pidfd(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

struct ChildWatch {
    int pid;    // 0 = free
    int pidfd;  // readable once the child has ended
};

ChildWatch watches[MAX_WATCHED_CHILDREN];

// Children nobody watches (no free watch) are reaped here too, so that none
// lingers as a zombie.
void reap_strays()
{
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
}

}  // namespace

void watch_child(int pid)
{
    if (pid <= 0) return;
    for (ChildWatch& w : watches) {
        if (w.pid != 0) continue;
        int fd = open_pidfd(pid);
        if (fd < 0) {
            mevralog("Cannot watch child %d - %s", pid, strerror(errno));
            return;
        }
        w = ChildWatch{pid, fd};
        return;
    }
    mevralog("Cannot watch child %d - too many children", pid);
}

int add_child_watches(fd_set& set, int highest)
{
    for (const ChildWatch& w : watches) {
        if (w.pid == 0) continue;
        FD_SET(w.pidfd, &set);
        if (w.pidfd > highest) highest = w.pidfd;
    }
    return highest;
}

int reap_watched_child(int fd)
{
    for (ChildWatch& w : watches) {
        if (w.pid == 0 || w.pidfd != fd) continue;
        int pid = w.pid;
        // Reaped through its own descriptor, so that a pid the kernel has
        // since given to a new child is never taken for it.  The child may
        // have been reaped already (a wait for a stopped ripper, or the
        // stray reaping); it has ended all the same.
        siginfo_t info;
        waitid(static_cast<idtype_t>(id_type_pidfd), static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
        close(w.pidfd);
        w = ChildWatch{0, 0};
        reap_strays();
        return pid;
    }
    return 0;
}

namespace {

// In a new child: the descriptors of the parent's connections that it has
// no use for.  The numbers are forgotten as well as closed, so that a child
// of this child never closes a descriptor that has since been reused.
void close_inherited_connections(ChildKeeps keeps)
{
    if (c_sock > 0) close(c_sock);
    c_sock = -1;
    for (ClientSlot& slot : clients) {
        if (!slot.in_use) continue;
        if (keeps == ChildKeeps::audio_clients && slot.audio) continue;
        close(slot.fd);
        slot = ClientSlot{0, 0, 0, 0, 0};
    }
}

}  // namespace

pid_t fork_child(ChildKeeps keeps)
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The parent may have ended between the fork and the request, and then
    // no signal would ever come: the child has been handed to another
    // parent by then.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
    close_inherited_connections(keeps);
    return 0;
}

bool run_detached_command(const char* command)
{
    pid_t pid = fork_child();
    if (pid < 0) return false;
    if (pid == 0) {
        // The command outlives the server that started it when it must
        // (a reboot takes the server down first): it is not killed with it.
        prctl(PR_SET_PDEATHSIG, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(127);
    }
    watch_child(pid);
    return true;
}

pid_t fork_steered_child(const sigset_t& steering, ChildKeeps keeps)
{
    sigset_t old;
    sigprocmask(SIG_BLOCK, &steering, &old);
    pid_t pid = fork_child(keeps);
    if (pid != 0) sigprocmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

void release_steering(const sigset_t& steering) { sigprocmask(SIG_UNBLOCK, &steering, nullptr); }
