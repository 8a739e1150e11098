/*
 * Reads facts about processes from Linux's /proc. A process can exit between being listed by
 * proc_pids and being read, so the other functions report failure as an empty string or false.
 */
#include "harness/proc_files.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

std::vector<int> proc_pids()
{
    std::vector<int> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* e = readdir(proc)) {
        // atoi gives 0 for names such as "self", which drops the entries that are not processes.
        int pid = atoi(e->d_name);
        if (pid > 0) pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

std::string proc_file(int pid, const char* name)
{
    std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char start[4096];
    ssize_t n = ::read(fd, start, sizeof start);
    close(fd);
    return n > 0 ? std::string(start, static_cast<size_t>(n)) : std::string();
}

bool proc_stat(int pid, ProcStat& stat)
{
    // The name in parentheses may hold blanks and parentheses of its own;
    // the fields follow the last ')'.
    std::string text = proc_file(pid, "stat");
    // For "12 (a) b) S 1 12" the scan starts after "b)" and yields S, 1 and 12.
    size_t close = text.rfind(')');
    return close != std::string::npos &&
           sscanf(text.c_str() + close + 1, " %c %d %d", &stat.state, &stat.ppid, &stat.pgrp) == 3;
}

std::string proc_cwd(int pid)
{
    char cwd[4096];
    std::string path = "/proc/" + std::to_string(pid) + "/cwd";
    ssize_t n = readlink(path.c_str(), cwd, sizeof cwd);
    // readlink writes no terminating NUL, so the length must come from n.
    return n > 0 ? std::string(cwd, static_cast<size_t>(n)) : std::string();
}
