#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

#include "server/log.h"
#include "server/startup.h"

namespace {

// The argument area the process received: from argument zero to the end of
// the last argument.  Writes stay inside it.
size_t argument_area_size(char** argv)
{
    if (!argv || !argv[0]) return 0;
    char* end = argv[0] + strlen(argv[0]);
    for (int i = 1; argv[i]; ++i)
        if (argv[i] == end + 1) end = argv[i] + strlen(argv[i]);
    return static_cast<size_t>(end - argv[0]);
}

}  // namespace

void make_room_for_name(char** argv)
{
    // Started by a bare short name without arguments, the process could not
    // show "prefix role" on its command line, and a second start would not
    // find it.  Start again with argument zero padded with blanks, which
    // changes neither the program nor the directory part of its path.
    constexpr size_t room = 16;
    if (!argv || !argv[0] || argument_area_size(argv) >= room) return;
    char padded[room + 1];
    snprintf(padded, sizeof padded, "%-*s", static_cast<int>(room), argv[0]);
    argv[0] = padded;
    execv("/proc/self/exe", argv);
}

void change_proc_name(const char* prefix, const char* role)
{
    char name[64];
    snprintf(name, sizeof name, "%s %s", prefix, role);
    if (prctl(PR_SET_NAME, name, 0, 0, 0) != 0) {
        mevralog("Cannot set process name to %s (%s)", name, strerror(errno));
        return;
    }
    char kernel_name[16] = {};
    if (prctl(PR_GET_NAME, kernel_name, 0, 0, 0) != 0) {
        mevralog("Cannot get process name (%s)", strerror(errno));
        return;
    }
    // Measured once: a name written over argument zero ends it early, and a
    // child that renames itself would otherwise see only the first name's
    // room ("Mevra CD Super" cut to the length of "Mevra Master").
    static size_t area = argument_area_size(arg0pntr);
    size_t n = strnlen(kernel_name, sizeof kernel_name);
    if (area == 0) return;
    // Cut to the area, always leaving its last byte a terminator.
    if (n > area) n = area;
    size_t arg0 = strlen(arg0pntr[0]);
    memcpy(arg0pntr[0], kernel_name, n);
    // What is left of argument zero past the name is blanked: a terminator
    // there would leave its tail showing as one more word of the command
    // line.  Blanks keep its length, so the next child's name fits as well.
    if (n < arg0)
        memset(arg0pntr[0] + n, ' ', arg0 - n);
    else if (n < area)
        arg0pntr[0][n] = '\0';
}
