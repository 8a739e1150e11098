/*
 * Mounts three directories of the master server over NFS onto the same names in the working
 * directory, trying each one and returning -1 if a mount failed.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mount.h>

#include "server/startup.h"

namespace {

void detach(const char* dir)
{
    char target[160];
    snprintf(target, sizeof target, "%s/%s", mevra_root, dir);
    // A lazy unmount succeeds even while files are open there.
    umount2(target, MNT_DETACH);
}

}  // namespace

int nfsmounts()
{
    static const char* const dirs[] = {"Media", "Data", "PlayLists"};
    char options[128];
    snprintf(options, sizeof options, "nolock,addr=%s", master_server);
    int result = 0;
    for (const char* dir : dirs) {
        char source[200];
        snprintf(source, sizeof source, "%s:%s/%s", master_server, master_root, dir);
        // EBUSY counts as success, so a directory that is already mounted is kept.
        if (mount(source, dir, "nfs", 0, options) == 0 || errno == EBUSY) continue;
        fprintf(stderr, "Failed to mount %s - %s\n", dir, strerror(errno));
        result = -1;
        if (strcmp(dir, "Data") == 0) detach("Media");
        if (strcmp(dir, "PlayLists") == 0) {
            detach("Media");
            detach("Data");
        }
    }
    return result;
}
