// A root on a small file system that fills up while albums and playlists
// are edited: every album and playlist file stays either as it was or whole
// as written, and the server serves on.  Needs a tmpfs mount (root); skipped
// where it cannot mount one.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness/server_root.h"
#include "harness/tones.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

// The server has finished what it was sent before: it answers in order.
void barrier(Client& c)
{
    ASSERT_TRUE(c.send(GETTIME, 0, 0, 0));
    ASSERT_TRUE(c.wait_for(GETTIME));
}

// Fills the file system under path; returns the bytes written.
size_t fill(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return 0;
    static const std::string block(4096, 'f');
    size_t total = 0;
    for (;;) {
        ssize_t n = write(fd, block.data(), block.size());
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    // What a block did not take, a byte may still.
    while (write(fd, "f", 1) == 1) ++total;
    close(fd);
    return total;
}

// Every line of a playlist file whole: an entry line ending in a newline.
bool playlist_whole(const std::string& text, size_t& lines)
{
    lines = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) return false;
        if (text.compare(at, 9, "00000000 ") != 0 && text[at + 8] != ' ') return false;
        ++lines;
        at = nl + 1;
    }
    return true;
}

TEST(FullDisk, EditsLoseNoFileAndWriteNoneByHalves)
{
    ServerRoot server;
    std::string root = server.root();
    if (mount("tmpfs", root.c_str(), "tmpfs", 0, "size=400k,mode=0777") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs on the root (" << strerror(errno)
                     << "); this test needs root";
    struct Unmount {
        ServerRoot& server;
        std::string dir;
        ~Unmount()
        {
            server.stop();
            umount2(dir.c_str(), MNT_DETACH);
        }
    } unmount{server, root};
    for (const char* dir : {"Data", "Media", "PlayLists", "Local", "Logs", "History", "Links"})
        mkdir(server.path(dir).c_str(), 0777);

    std::string album = tone_album("Artist", "Album", 20);
    server.write_file("Data/cd0001", album);
    server.write_file("PlayLists/mine.lst", "");
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    ASSERT_GT(fill(server.path("filler")), 0u);

    std::string current_album = album;
    size_t queue_lines = 0, mine_lines = 0;
    int refused = 0;
    for (int edit = 0; edit < 30; ++edit) {
        // Each album text longer than the one before, so each needs more room.
        std::string changed = tone_album("Artist", "Album " + std::string(edit * 40, 'x'), 20);
        ASSERT_TRUE(c.send(ALBUM_WRITE, 0, 1, 0, changed));
        ASSERT_TRUE(c.wait_for(ALBUM_WRITE)) << "edit " << edit;
        barrier(c);
        std::string file = server.read_file("Data/cd0001");
        EXPECT_TRUE(file == current_album || file == changed) << "edit " << edit << ":\n" << file;
        if (file != changed) ++refused;
        current_album = file;

        for (const char* list : {"current.lst", "mine.lst"}) {
            size_t& before = std::string(list) == "mine.lst" ? mine_lines : queue_lines;
            ASSERT_TRUE(c.send(PLIST_ADD, 0, 1, 1 + edit % 20, list));
            ASSERT_TRUE(c.wait_for(PLIST_ADD)) << list << " edit " << edit;
            barrier(c);
            ASSERT_TRUE(server.exists(std::string("PlayLists/") + list)) << list << " was lost";
            size_t lines;
            std::string text = server.read_file(std::string("PlayLists/") + list);
            EXPECT_TRUE(playlist_whole(text, lines)) << list << " edit " << edit << ":\n" << text;
            EXPECT_TRUE(lines == before || lines == before + 1) << list << " edit " << edit;
            before = lines;
        }
    }
    EXPECT_GT(refused, 0) << "the file system never filled";
    // The server serves on, and no half-written temporary file is left.
    ASSERT_TRUE(c.send(GETTIME, 0, 0, 0));
    EXPECT_TRUE(c.wait_for(GETTIME));
    for (const char* dir : {"Data", "PlayLists"})
        for (const std::string& name : server.list_dir(dir))
            EXPECT_TRUE(name == "cd0001" || name == "current.lst" || name == "mine.lst")
                << dir << "/" << name;

    // Room again: the next edits are written.
    unlink(server.path("filler").c_str());
    std::string last = tone_album("Artist", "Album with room again", 20);
    ASSERT_TRUE(c.send(ALBUM_WRITE, 0, 1, 0, last));
    ASSERT_TRUE(c.wait_for(ALBUM_WRITE));
    ASSERT_TRUE(c.wait_for(ALBUM_WRITTEN));
    EXPECT_EQ(server.read_file("Data/cd0001"), last);
    ASSERT_TRUE(c.send(PLIST_ADD, 0, 1, 1, "mine.lst"));
    auto added = c.wait_for(PLIST_ADD);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->p2, 0) << server.log();
    barrier(c);
    size_t lines;
    ASSERT_TRUE(playlist_whole(server.read_file("PlayLists/mine.lst"), lines));
    EXPECT_EQ(lines, mine_lines + 1);
}

}  // namespace
