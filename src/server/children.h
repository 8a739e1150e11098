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

// Forks a child that may be signalled the moment it exists.  The signals in
// steering are held blocked across the fork, so one that reaches the child
// before its handlers are in place waits for them instead of ending it by
// its default action (or being lost to a disposition it inherited).  The
// parent's mask is as it was on return; the child's keeps them blocked until
// it calls release_steering(steering) with its handlers in place, which lets
// in those already sent.  A child that runs another program must release
// them first: a mask outlives exec.
pid_t fork_steered_child(const sigset_t& steering);
void release_steering(const sigset_t& steering);
