#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "harness/server_root.h"
#include "server/message.h"

using mevra_test::Client;
using mevra_test::ServerRoot;

namespace {

const std::string album_five =
    "Artist\nOld Title\n04:00 - 00000000 0 00000000 0\n"
    "Artist\nSong\n04:00 - 00000000 1 00000000 0\n";

// A Master on 127.0.0.2 and a Local on this host's own address, sharing the
// Master's directories as they would over NFS.
class MasterAndLocal : public ::testing::Test {
protected:
    void SetUp() override
    {
        master_.set("MASTER_SERVER", "127.0.0.2");
        master_.write_file("Data/cd0005", album_five);
        ASSERT_TRUE(master_.start()) << master_.failure();
        local_.set("MASTER_SERVER", "127.0.0.2");
        local_.set("MASTER_PORT", std::to_string(master_.port()));
        local_.set("MASTER_ROOT", master_.root());
        local_.share_directories_with(master_);
        ASSERT_TRUE(local_.start()) << local_.failure();
        ASSERT_TRUE(local_.wait_for_log("Started Local Mevra Server V5.00"));
    }
    // The Master's clients retitle album 5; true once the Local, asked by
    // on_local, reads the new text (it hears ALBUM_WRITTEN over its link and
    // reloads the shared file).
    bool local_follows_retitle(Client& on_local, const std::string& title)
    {
        Client on_master = master_.client();
        std::string changed = album_five;
        changed.replace(changed.find("Old Title"), 9, title);
        if (!on_master.send(ALBUM_WRITE, 0, 5, 0, changed) || !on_master.wait_for(ALBUM_WRITTEN))
            return false;
        for (int i = 0; i < 100; ++i) {
            if (!on_local.send(ALBUM_READ, 0, 5, 0)) return false;
            auto after = on_local.wait_for(ALBUM_READ);
            if (!after) return false;
            if (after->text == changed) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    ServerRoot master_;
    ServerRoot local_{"Local"};
};

TEST_F(MasterAndLocal, LocalFollowsTheMastersAlbumChanges)
{
    Client on_local;
    ASSERT_TRUE(on_local.connect(local_.port(), local_.host()));
    ASSERT_GT(on_local.greet(), 0);
    ASSERT_TRUE(on_local.send(ALBUM_READ, 0, 5, 0));
    auto before = on_local.wait_for(ALBUM_READ);
    ASSERT_TRUE(before);
    EXPECT_NE(before->text.find("Old Title"), std::string::npos);

    EXPECT_TRUE(local_follows_retitle(on_local, "New Title"));
}

TEST_F(MasterAndLocal, LocalOnlyAddsToPlaylists)
{
    Client on_local;
    ASSERT_TRUE(on_local.connect(local_.port(), local_.host()));
    ASSERT_GT(on_local.greet(), 0);
    for (int code : {PLIST_DELETE, PLIST_UP, PLIST_SHUFFLE, PLIST_CLEAR, PLIST_KEEP, PLIST_GET})
        ASSERT_TRUE(on_local.send(code, 0, 5, 1, "current.lst"));
    ASSERT_TRUE(on_local.send(CLIENT_OPEN, 0, 0, 0));
    auto next = on_local.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->code, static_cast<uint64_t>(CLIENT_OPEN)) << "the other codes are dropped";

    ASSERT_TRUE(on_local.send(PLIST_ADD, 0, 5, 1, "mine.lst"));
    auto added = on_local.wait_for(PLIST_ADD);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->p2, 0);
    ASSERT_TRUE(on_local.wait_for(PLIST_UPDATE)) << "announced after the rewrite";
    std::string file = master_.read_file("PlayLists/mine.lst");
    EXPECT_NE(file.find(" 0005/01 Artist"), std::string::npos) << file;
}

// A Local cannot serve without its Master, so it ends when the Master goes
// (status 1, for whoever restarts it).  Started again while the Master is
// still away, it keeps trying to connect; once the Master is back it
// connects and follows the Master as before.
TEST_F(MasterAndLocal, LocalEndsWhenItsMasterGoesAndServesAgainOnceItIsBack)
{
    ASSERT_EQ(local_.server_pids().size(), 1u);
    master_.stop();
    EXPECT_TRUE(local_.wait_for_log("Contact with Master Server lost - Closing"));
    EXPECT_EQ(local_.wait_server_exit(), 1);

    bool local_started = false;
    std::string failure;
    std::thread restart([&] {
        local_started = local_.start();
        failure = local_.failure();
    });
    // The Master comes back while the Local waits for its next attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(master_.start()) << master_.failure();
    restart.join();
    ASSERT_TRUE(local_started) << failure;
    ASSERT_TRUE(local_.wait_for_log("Started Local Mevra Server V5.00"));

    Client on_local;
    ASSERT_TRUE(on_local.connect(local_.port(), local_.host()));
    ASSERT_GT(on_local.greet(), 0);
    EXPECT_TRUE(local_follows_retitle(on_local, "Back Again")) << "the Local hears the Master's broadcasts again";
}

}  // namespace
