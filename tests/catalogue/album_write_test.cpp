// ALBUM_WRITE that cannot be carried out: a text that holds no album, a
// disk with no room.  The client hears that it failed, and the album stays
// as its file has it, in the table and on disk.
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

// The album as the server serves it now.
std::string album_read(Client& c, int n)
{
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(c.send(ALBUM_READ, 0, n, 0));
    auto r = c.wait_for(ALBUM_READ);
    // A missing answer gets a text of its own, so that it is not taken for an album with an empty
    // text.
    return r ? r->text : "(no answer)";
}

// The form of a refused ALBUM_WRITE: 0xffff where a success has the album's number, and no text.
// The ASSERT leaves only this helper, and the calling test goes on.
void expect_failed(const std::optional<Reply>& reply)
{
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->p2, 0xffff);
    EXPECT_EQ(reply->p3, 0);
    EXPECT_EQ(reply->text, "");
}

TEST(AlbumWrite, ATextThatHoldsNoAlbumLeavesTheAlbumAsItWas)
{
    static const struct {
        const char* text_kind;
        std::string text;
    } cases[] = {
        {"a text that begins with a NUL", std::string(1, '\0') + tone_album("Artist", "Album", 10)},
        {"an empty text", ""},
        {"a header and no track", "Artist\nAlbum\n10:00 - 00000000 0 00000000 0\n"},
        {"one line", "nothing of an album"},
    };
    ServerRoot server;
    std::string album = tone_album("Artist", "Album", 10);
    server.write_file("Data/cd0001", album);
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    for (const auto& k : cases) {
        // The message is built by hand so that its length is the text's own, with the leading NUL
        // counted and 0 for the empty text. The extra byte is room beyond the header and is not
        // sent.
        char header[MESSAGE_HEADER_SIZE + 1];
        format_header(header, ALBUM_WRITE, 0, 1, 0, static_cast<uint32_t>(k.text.size()));
        ASSERT_TRUE(c.send_raw(std::string(header, MESSAGE_HEADER_SIZE) + k.text)) << k.text_kind;
        expect_failed(c.wait_for(ALBUM_WRITE));
        EXPECT_EQ(server.read_file("Data/cd0001"), album) << k.text_kind;
        EXPECT_EQ(album_read(c, 1), album) << k.text_kind;
    }
    EXPECT_NE(server.log().find("Album 0001 not written - its text holds no track"), std::string::npos);

    // A new server finds the album whole.
    server.stop();
    ASSERT_TRUE(server.start()) << server.failure();
    Client again = server.client();
    EXPECT_EQ(album_read(again, 1), album);
}

// Fills the file system under path.
void fill(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    static const std::string block(4096, 'f');
    // Whole blocks go in until one is refused; a short write counts as progress. Single bytes then
    // take what is left, so that not even a small write finds room.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "f", 1) == 1) {
    }
    close(fd);
}

TEST(AlbumWrite, OnAFullDiskIsAnsweredAsFailedAndChangesNothing)
{
    ServerRoot server;
    std::string root = server.root();
    // The small tmpfs covers the directory ServerRoot made, so whatever was in it is hidden and
    // the subdirectories are made again below.
    if (mount("tmpfs", root.c_str(), "tmpfs", 0, "size=400k,mode=0777") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs on the root (" << strerror(errno) << "); this test needs root";
    // Declared after the server, this is destroyed before it, and also when an ASSERT leaves the
    // test early. The server is stopped first, so that it no longer uses the file system when that
    // is detached.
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
    std::string album = tone_album("Artist", "Album", 10);
    server.write_file("Data/cd0001", album);
    ASSERT_TRUE(server.start()) << server.failure();
    Client c = server.client();
    Client other = server.client();
    // The disk is filled only now, since the start and the album file need room.
    fill(server.path("filler"));

    std::string changed = tone_album("Artist", "Album " + std::string(60, 'x'), 10);
    ASSERT_TRUE(c.send(ALBUM_WRITE, 0, 1, 0, changed));
    expect_failed(c.wait_for(ALBUM_WRITE));
    EXPECT_EQ(server.read_file("Data/cd0001"), album);
    EXPECT_EQ(album_read(c, 1), album) << "the table holds what the file holds";
    std::string log = server.log();
    EXPECT_TRUE(log.find("Failed to write to Data/cd0001 - ") != std::string::npos ||
                log.find("Failed to open Data/cd0001 - ") != std::string::npos)
        << log;
    // read() takes the next message whatever its code. A broadcast sent for the failed write would
    // have been queued ahead of this answer and would be read instead.
    EXPECT_TRUE(other.send(GETTIME, 0, 0, 0));
    auto next = other.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->code, static_cast<uint64_t>(GETTIME)) << "no ALBUM_WRITTEN announced the failed write";

    // With room again, the same write is carried out.
    unlink(server.path("filler").c_str());
    ASSERT_TRUE(c.send(ALBUM_WRITE, 0, 1, 0, changed));
    auto done = c.wait_for(ALBUM_WRITE);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->p2, 1);
    EXPECT_EQ(server.read_file("Data/cd0001"), changed);
    EXPECT_EQ(album_read(c, 1), changed);
}

}  // namespace
