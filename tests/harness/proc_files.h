#pragma once

#include <string>
#include <vector>

// Looking at other processes through /proc.  A process may end while it is
// looked at; a read of its files then fails (with ESRCH once it has gone
// part of the way), which here just means it is gone, never an exception.

// The process ids in /proc now.
std::vector<int> proc_pids();

// The start of /proc/PID/NAME (up to 4 KB), or "" when it cannot be read.
std::string proc_file(int pid, const char* name);

// The fields of /proc/PID/stat a test asks about; false when it is gone.
struct ProcStat {
    char state;  // 'Z' for a child that has ended and waits to be reaped
    int ppid;
    int pgrp;
};
bool proc_stat(int pid, ProcStat& stat);

// Where /proc/PID/cwd leads, or "".
std::string proc_cwd(int pid);
