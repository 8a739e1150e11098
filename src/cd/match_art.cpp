/*
 * Copies a match's cover file into the album art directory: the image is read whole into memory,
 * then written under the album's number. The match's own file is left in place.
 */
#include "cd/match_art.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "catalogue/album.h"
#include "cd/match_file.h"
#include "server/atomic_file.h"
#include "server/log.h"

namespace {

constexpr const char* art_dir = "Data/Art";
constexpr off_t art_max = 4 * 1024 * 1024;

bool read_whole(const char* name, std::string& out)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // An empty file or one over 4 MiB is refused before any memory is taken for it.
    bool ok = fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size <= art_max;
    if (ok) {
        out.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < out.size()) {
            ssize_t n = read(fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        // A file that shrank after fstat ends the loop early and fails here, so no partial image
        // is kept.
        ok = got == out.size();
    }
    close(fd);
    return ok;
}

}  // namespace

void album_art_name(int album_no, char* out, unsigned long size) { snprintf(out, size, "%s/%04d", art_dir, album_no); }

bool keep_match_art(int match, int album_no)
{
    if (match < 1 || match > 99 || album_no < FIRST_CATALOGUE || !valid_album(album_no)) return false;
    char cover[64];
    match_cover_name(cover, sizeof cover, match);
    std::string image;
    if (!read_whole(cover, image)) return false;
    // The result is ignored because the directory usually exists; if it cannot be made, the write
    // below fails and is logged.
    mkdir(art_dir, 0777);
    char name[64];
    album_art_name(album_no, name, sizeof name);
    if (write_file_atomically(name, image.data(), image.size(), 0666) != WriteResult::ok) {
        mevralog("Failed to write to %s - %s", name, strerror(errno));
        return false;
    }
    return true;
}
