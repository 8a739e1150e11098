// What every fuzz target stands on: a private working directory laid out
// like a server root, entered once, and a log that goes nowhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "server/log.h"

namespace fuzz {

inline void enter_work_dir()
{
    static bool entered = false;
    if (entered) return;
    entered = true;
    char tmpl[] = "/tmp/mevra-fuzz-XXXXXX";
    if (!mkdtemp(tmpl) || chdir(tmpl) != 0) abort();
    for (const char* dir : {"Data", "Media", "PlayLists", "Local", "Links"}) mkdir(dir, 0777);
    logfile = fopen("/dev/null", "w");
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
