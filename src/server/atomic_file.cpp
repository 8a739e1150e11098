#include "server/atomic_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/log.h"

namespace {

// The temporary file sits beside the target so that the rename stays inside
// one file system; its leading dot keeps it out of every directory scan that
// skips hidden names (listings, the playlist audit).
bool temp_template(const char* path, char* out, size_t size)
{
    const char* slash = strrchr(path, '/');
    int dir_len = slash ? static_cast<int>(slash - path + 1) : 0;
    const char* base = slash ? slash + 1 : path;
    int n = snprintf(out, size, "%.*s.%s.XXXXXX", dir_len, path, base);
    return n > 0 && static_cast<size_t>(n) < size;
}

// A name temp_template makes: ".", the file's own name, ".", and the six
// characters mkostemp puts in place of the X's.
bool temporary_name(const char* name)
{
    size_t n = strlen(name);
    if (n < 9 || name[0] != '.' || name[n - 7] != '.') return false;
    for (size_t i = n - 6; i < n; ++i) {
        char c = name[i];
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return false;
    }
    return true;
}

bool write_all(int fd, const char* text, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        text += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

WriteResult write_file_atomically(const char* path, const char* text, size_t size,
                                  unsigned mode)
{
    char temp[PATH_MAX];
    if (!temp_template(path, temp, sizeof temp)) {
        errno = ENAMETOOLONG;
        return WriteResult::open_failed;
    }
    int fd = mkostemp(temp, O_CLOEXEC);
    if (fd < 0) return WriteResult::open_failed;

    // The mode is set on the open file so the creation mask plays no part.
    // The data reaches the disk before the rename, so that a crash leaves
    // either the old file or the whole new one.
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, text, size) && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temp, path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(temp);
        errno = err;
        return WriteResult::write_failed;
    }
    return WriteResult::ok;
}

void remove_interrupted_writes(const char* dir)
{
    DIR* d = opendir(dir);
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (!temporary_name(e->d_name)) continue;
        char path[PATH_MAX];
        snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        struct stat st;
        if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (unlink(path) == 0) mevralog("Removed %s, left by an interrupted write", path);
    }
    closedir(d);
}
