// What every fuzz target stands on: a private working directory laid out
// like a server root, entered once, and a log that goes nowhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "server/log.h"

namespace fuzz {

// The directory's parent: MEVRA_FUZZ_ROOT (scripts/fuzz.sh points it at a
// tmpfs of its own), else /dev/shm, else /tmp.  Every input rewrites files
// there, and a disk file system makes each rewrite cost a flush: ext4 writes
// out a file truncated and written again when it is closed, and an album
// write syncs, so on a disk a target runs a few hundred inputs a second
// instead of thousands.
inline std::string work_parent()
{
    const char* root = getenv("MEVRA_FUZZ_ROOT");
    if (root && *root) return root;
    if (access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
    return "/tmp";
}

inline std::string& work_dir()
{
    static std::string dir;
    return dir;
}

inline void remove_work_dir()
{
    std::error_code ignored;
    if (!work_dir().empty()) std::filesystem::remove_all(work_dir(), ignored);
}

// A log that goes nowhere without a system call: the server flushes every
// line, and a handler may log several for one message.
inline FILE* discarding_file()
{
    cookie_io_functions_t discard{};
    discard.write = [](void*, const char*, size_t size) -> ssize_t { return static_cast<ssize_t>(size); };
    FILE* f = fopencookie(nullptr, "w", discard);
    if (!f) abort();
    return f;
}

inline void enter_work_dir()
{
    static bool entered = false;
    if (entered) return;
    entered = true;
    std::string tmpl = work_parent() + "/mevra-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data()) || chdir(tmpl.c_str()) != 0) abort();
    work_dir() = tmpl;
    // libFuzzer ends a timed run with exit; a crash leaves the directory
    // beside its input.
    atexit(remove_work_dir);
    for (const char* dir : {"Data", "Media", "PlayLists", "Local", "Links"}) mkdir(dir, 0777);
    logfile = discarding_file();
}

inline void write_file(const char* name, const uint8_t* data, size_t size)
{
    FILE* f = fopen(name, "w");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);
}

// The input as a NUL-terminated string of at most max characters, as a
// message text or a read line would hold it.
inline std::string as_text(const uint8_t* data, size_t size, size_t max)
{
    std::string s(reinterpret_cast<const char*>(data), size < max ? size : max);
    return s;
}

}  // namespace fuzz
