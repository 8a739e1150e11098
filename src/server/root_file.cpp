#include "server/root_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The descriptor as a stream, once it is known to be a regular file; the
// non-blocking mode, which only served the open, is dropped.
FILE* regular_stream(int fd, const char* mode)
{
    if (fd < 0) return nullptr;
    struct stat st;
    int err;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (FILE* f = fdopen(fd, mode)) return f;
        err = errno;
    }
    close(fd);
    errno = err;
    return nullptr;
}

// Files the server creates are for everyone to edit, as the creation mask allows.
constexpr mode_t created_mode = 0666;

constexpr int common_flags = O_NONBLOCK | O_CLOEXEC;

}  // namespace

FILE* open_root_file(const char* path)
{
    return regular_stream(open(path, O_RDONLY | common_flags), "r");
}

FILE* create_root_file(const char* path)
{
    // Emptied only once it is known to be a regular file: a FIFO or device
    // must not even be truncated.
    FILE* f = regular_stream(open(path, O_RDWR | O_CREAT | O_NOFOLLOW | common_flags, created_mode), "w+");
    if (f && ftruncate(fileno(f), 0) != 0) {
        int err = errno;
        fclose(f);
        errno = err;
        return nullptr;
    }
    return f;
}

FILE* rewrite_root_file(const char* path)
{
    FILE* f = regular_stream(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | common_flags, created_mode), "w");
    if (f && ftruncate(fileno(f), 0) != 0) {
        int err = errno;
        fclose(f);
        errno = err;
        return nullptr;
    }
    return f;
}

FILE* append_root_file(const char* path, bool readable)
{
    int flags = (readable ? O_RDWR : O_WRONLY) | O_APPEND | O_CREAT | O_NOFOLLOW | common_flags;
    return regular_stream(open(path, flags, created_mode), readable ? "a+" : "a");
}
