// Preloaded into a server by fault tests: a child of the role named in
// MEVRA_TEST_HOLD ("Prepare", "Picking", ...) pauses for MEVRA_TEST_HOLD_MS
// right after it takes its name, so that a test can find it alive and kill
// it.  Every process names itself with prctl(PR_SET_NAME) as it starts its
// role, which is where the pause goes.  While it pauses, the last letter of
// its kernel name is "~", so that a test kills it there and never a moment
// after, when it may have done its work already.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/prctl.h>
#include <time.h>

extern "C" int prctl(int option, ...)
{
    va_list args;
    va_start(args, option);
    unsigned long a2 = va_arg(args, unsigned long), a3 = va_arg(args, unsigned long),
                  a4 = va_arg(args, unsigned long), a5 = va_arg(args, unsigned long);
    va_end(args);
    using Real = int (*)(int, ...);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "prctl"));
    int result = real(option, a2, a3, a4, a5);
    const char* role = getenv("MEVRA_TEST_HOLD");
    if (option == PR_SET_NAME && role && *role && strstr(reinterpret_cast<const char*>(a2), role)) {
        const char* ms = getenv("MEVRA_TEST_HOLD_MS");
        long hold = ms ? atol(ms) : 2000;
        char held[16];
        snprintf(held, sizeof held, "%.14s~", reinterpret_cast<const char*>(a2));
        real(PR_SET_NAME, reinterpret_cast<unsigned long>(held), 0ul, 0ul, 0ul);
        timespec t{hold / 1000, (hold % 1000) * 1000000};
        while (nanosleep(&t, &t) != 0) {
        }
        real(option, a2, a3, a4, a5);
    }
    return result;
}
