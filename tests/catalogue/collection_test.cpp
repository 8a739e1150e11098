// Temporary album collection and the requests a Local answers differently,
// run in the control process's own functions.
#include <gtest/gtest.h>

#include "catalogue/album.h"
#include "catalogue/deletion.h"
#include "catalogue/requests.h"
#include "catalogue_fixture.h"
#include "cd/cd_info.h"
#include "playlists/chain.h"
#include "server/service.h"
#include "server/startup.h"

using mevra_test::album_text;
using mevra_test::CatalogueDir;

namespace {

class Collection : public CatalogueDir {
protected:
    void TearDown() override
    {
        // The queue is global and outlives the fixture. Without freeing it and clearing the head,
        // the next test would link onto nodes of this one.
        free_chain(plist_head);
        plist_head = nullptr;
        CatalogueDir::TearDown();
    }
    // Writes the album file first, because read_album fills the table from it. With media, each
    // track gets a stub audio file: add_album(5, 1, true) leaves Data/cd0005 and
    // Media/0005_01.wav.
    void add_album(int n, int tracks, bool with_media)
    {
        char name[32];
        snprintf(name, sizeof name, "Data/cd%04d", n);
        write(name, album_text(tracks));
        ASSERT_EQ(read_album(n), 1);
        for (int t = 1; with_media && t <= tracks; ++t) {
            snprintf(name, sizeof name, "Media/%04d_%02d.wav", n, t);
            write(name, "RIFF");
        }
    }
};

TEST_F(Collection, TemporaryAlbumsOutOfTheQueueGo)
{
    add_album(9000, 2, true);
    add_album(9001, 1, false);  // never ripped: goes without a word
    add_album(9002, 1, true);
    add_album(5, 1, true);
    write("Local/cd0000", album_text(1));
    ASSERT_EQ(read_album(0), 1);
    ASSERT_EQ(link_track(plist_head, 5, 1, 0), 1);
    // A queued track is what keeps temporary album 9002, while 9000 and 9001 have none in the
    // queue and go.
    ASSERT_EQ(link_track(plist_head, 9002, 1, 0), 1);
    // Remembers the end of the log, so that the check below sees only what the collection adds.
    size_t seen = log().size();

    garbage_collect();

    EXPECT_EQ(names("Data"), (std::vector<std::string>{"cd0005", "cd9002"}));
    EXPECT_EQ(names("Media"), (std::vector<std::string>{"0005_01.wav", "9002_01.wav"}));
    EXPECT_EQ(album[9000].in_use, 0);
    EXPECT_EQ(album[9000].track_count, 0);
    EXPECT_EQ(album[9001].in_use, 0);
    EXPECT_EQ(album[9002].in_use, 1);
    EXPECT_EQ(album[5].in_use, 1);
    EXPECT_EQ(album[0].in_use, 1) << "the drive's album is never collected";
    // The announcements arrive in album order, with the album's number in p2.
    for (int n : {9000, 9001}) {
        auto b = broadcast();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->code, static_cast<uint64_t>(ALBUM_DELETED));
        EXPECT_EQ(b->p1, 0);
        EXPECT_EQ(b->p2, n);
        EXPECT_EQ(b->p3, 0);
        EXPECT_EQ(b->text, "");
    }
    EXPECT_FALSE(broadcast(50));
    EXPECT_EQ(log().substr(seen), "") << "missing audio files are no matter";
}

TEST_F(Collection, AlbumFileThatCannotBeDeletedIsLoggedAndTheSlotFreedAnyway)
{
    add_album(9004, 1, true);
    // The table still holds the album, so the collection tries to delete a file that is gone and
    // its unlink fails.
    unlink("Data/cd9004");
    master = 0;
    garbage_collect();
    EXPECT_NE(log().find("unlink failed: No such file or directory"), std::string::npos);
    EXPECT_EQ(album[9004].in_use, 0);
    EXPECT_FALSE(exists("Media/9004_01.wav"));
    EXPECT_FALSE(broadcast(50)) << "a Local announces nothing";
}

TEST_F(Collection, LocalRecordsTheDiscInItsDriveAsTheAlbum)
{
    master = 0;
    add_album(12, 2, false);
    cd_info.disc_id = 0x1234ABCD;
    static Message m;
    clear_message(m, ALBUM_CHANGE);
    m.origin = clients[0].fd;
    m.p2 = 12;
    album_request(m);
    auto echo = broadcast();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->code, static_cast<uint64_t>(ALBUM_CHANGE));
    EXPECT_EQ(echo->p2, 12);
    auto w = broadcast();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->code, static_cast<uint64_t>(ALBUM_WRITTEN));
    EXPECT_EQ(cd_info.album_no, 12);
    // The header's fifth field was A60B3F0C in album_text; it now holds the identifier of the disc
    // in the drive.
    EXPECT_NE(read("Data/cd0012").find("41:07 - 00000000 0 1234ABCD 0\n"), std::string::npos);

    // ALBUM_TEMP gives the new album the disc's identifier at once.
    clear_message(m, ALBUM_TEMP);
    m.origin = clients[0].fd;
    album_request(m);
    auto t = broadcast();
    ASSERT_TRUE(t);
    // No temporary album is loaded, so the first number of their range is given out. The slot has
    // its identifier but does not count as in use yet.
    EXPECT_EQ(t->p2, 9000);
    EXPECT_EQ(disc_id(album[9000]), 0x1234ABCD);
    EXPECT_EQ(album[9000].in_use, 0);
    // cd_info is global; a disc left in it would show up in later tests.
    cd_info = CdInfo{};
}

TEST_F(Collection, LocalOnlyEchoesAReset)
{
    master = 0;
    // The track starts with a play count of 5, so a reset carried out here would show.
    write("Data/cd0001", mevra_test::entry_lines("A", "B", "00:00 - 0 0 0 0") +
                             mevra_test::entry_lines("A", "C", "00:00 - 5 1 5 5"));
    ASSERT_EQ(read_album(1), 1);
    max_album = 1;
    static Message m;
    clear_message(m, RESET);
    m.origin = clients[0].fd;
    send_file_data(m);
    auto echo = broadcast();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->code, static_cast<uint64_t>(RESET));
    // No ALBUM_WRITTEN follows the echo, and the count in the table stays as it was read.
    EXPECT_FALSE(broadcast(50));
    EXPECT_EQ(album[1].entries[1].play_count, 5);
}

}  // namespace
