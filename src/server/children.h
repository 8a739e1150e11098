// Children of the control process whose end the service loop notices.  A
// child that dies without its one report (killed, crashed, a failed drain)
// would otherwise leave whatever waits for that report waiting for ever; the
// loop reaps every watched child and tells the layer above which one ended.
#pragma once

#include <csignal>
#include <sys/select.h>
#include <sys/types.h>

constexpr int MAX_WATCHED_CHILDREN = 64;

// Watches a child just forked.  Without a watch (the table is full, or the
// kernel refuses a process descriptor) the child is still reaped when a
// watched one ends, but nobody hears of its end.
void watch_child(int pid);

// Adds the descriptors of the watches to set; returns the highest of them
// and highest.
int add_child_watches(fd_set& set, int highest);

// When fd is a watch: reaps its child, forgets the watch and returns the
// child's pid; 0 when fd is not a watch.
int reap_watched_child(int fd);

// What a child keeps of the connections its parent holds.
enum class ChildKeeps {
    no_clients,     // no client connection: it reports on its socket pair alone
    audio_clients,  // the connections that receive the audio stream (the player)
};

// Forks a child that ends with the process that forked it.  A control
// process that dies (a kill -9, a crash) would otherwise leave its children
// running: a player that plays its track to the end, a picker or ripper
// that reports to nobody, each holding the service socket, so that a
// restarted server shares its port with them.  The child is killed when its
// parent ends (and ends at once if the parent ended before it could ask
// for that); it closes the service socket, since no child accepts
// connections, and the client connections that keeps does not name.
pid_t fork_child(ChildKeeps keeps = ChildKeeps::no_clients);

// Runs command (a shell command line, the administrator's own) in a child
// that the loop does not wait for, so a slow command holds up nobody.
// False, with errno set, when no child could be forked.
bool run_detached_command(const char* command);

// Forks a child that may be signalled the moment it exists.  The signals in
// steering are held blocked across the fork, so one that reaches the child
// before its handlers are in place waits for them instead of ending it by
// its default action (or being lost to a disposition it inherited).  The
// parent's mask is as it was on return; the child's keeps them blocked until
// it calls release_steering(steering) with its handlers in place, which lets
// in those already sent.  A child that runs another program must release
// them first: a mask outlives exec.
// Built on fork_child.
pid_t fork_steered_child(const sigset_t& steering, ChildKeeps keeps = ChildKeeps::no_clients);
void release_steering(const sigset_t& steering);
