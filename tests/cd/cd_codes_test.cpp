/*
 * Hands made-up messages to the CD handlers in this process and checks what they do to a simulated
 * drive, to the retrieval state and to the sockets. The origin of a message decides whom the
 * handler takes as its sender, so the same code is sent once as a client and once as the Master.
 * The Local tests switch the process to that role and hold the far end of its Master connection.
 * Disc, queue and retrieval state are set up by hand before each message, since the handlers read
 * them from globals and files.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "catalogue/album.h"
#include "cd/cd_control.h"
#include "cd/cd_info.h"
#include "cd/ripper.h"
#include "cd_fixture.h"
#include "dj/track_slot.h"
#include "server/startup.h"

namespace mevra_test {
namespace {

class CdCodes : public CdDir {
protected:
    void SetUp() override
    {
        CdDir::SetUp();
        // Replaces the configuration that the base has just written, so it must come after it.
        // With /bin/true as the ripper, a rip starts a process that ends at once with success.
        write("mevra.cfg", "CD_DRIVE = " + drive_->dir() + "\nCDPARANOIA = /bin/true\n");
        make_album(12, {"00:03", "00:03"}, 0x0a000602);
    }
};

TEST_F(CdCodes, EjectGivesUpTheClientsAlbumAndTheDisc)
{
    make_album(9000, {"00:03"}, 0x0a000602);
    owner(album[9000]) = client_fd_;
    drive_->insert_tracks({3, 3});
    disc_ready(0x0a000602, 2);
    // Both flags are set so that the sum below shows that neither was left standing.
    exo_cd = known_cd = 1;
    cd_control(from_client(CD_EJECT, 9000));
    auto ack = next_message(client_);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->code, static_cast<uint64_t>(CD_EJECT));
    EXPECT_EQ(ack->p2, 1);
    EXPECT_EQ(owner(album[9000]), 0);
    EXPECT_NE(read("Data/cd9000").find("0A000602 0\n"), std::string::npos) << read("Data/cd9000");
    EXPECT_TRUE(drive_->ejected());
    EXPECT_EQ(cd_info.disc_ready, 0);
    EXPECT_EQ(exo_cd + known_cd, 0);

    // With a rip under way the disc stays, and the disc's album is looked at again.
    drive_->reinsert_ejected();
    // The first eject cleared the disc state, so putting the disc back in the drive is not enough;
    // cd_info must be set again too.
    disc_ready(0x0a000602, 2);
    write_queue({{12, 2}});
    // Only these fields say that a rip is running. They alone must hold the disc back.
    retrieve_track.album_no = 12;
    retrieve_track.track_no = 1;
    retrieve_track.retrieving = 1;
    cd_control(from_client(CD_EJECT, 12));
    EXPECT_TRUE(drive_->has_disc());
    EXPECT_EQ(cd_info.disc_ready, 1);
}

TEST_F(CdCodes, RetCheckLooksForWantedTracksAgain)
{
    write_queue({{12, 2}});
    cd_control(from_client(RET_CHECK));
    auto ack = next_message(client_);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->code, static_cast<uint64_t>(RET_CHECK));
    EXPECT_EQ(ack->p2, 1);
    auto asked = next_message(client_);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->code, static_cast<uint64_t>(RET_REQ));
    EXPECT_EQ(asked->p2, 12);
    EXPECT_EQ(asked->p3, 2);
}

// A Local: its Master is at the far end of master_sock.
class LocalCdCodes : public CdCodes {
protected:
    void SetUp() override
    {
        CdCodes::SetUp();
        // The process under test gets one end as its Master connection; the test reads and checks
        // the other.
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        master_sock = pair[0];
        master_end_ = pair[1];
        master = 0;
    }
    void TearDown() override
    {
        close(master_sock);
        close(master_end_);
        master_sock = 0;
        CdCodes::TearDown();
    }
    Message& from_master(int code, int64_t p2 = 0, int64_t p3 = 0)
    {
        // A message counts as the Master's by its origin, master_sock.
        return from_child(code, master_sock, p2, p3);
    }
    int master_end_ = -1;
};

TEST_F(LocalCdCodes, OnlyTheMasterSpeaksForTheOtherServers)
{
    cd_control(from_client(CD_LOADED, 12, 1));
    EXPECT_EQ(retrieve_track.retrieving, 0) << "from one of the Local's own clients";
    cd_control(from_master(CD_LOADED, 12, 1));
    EXPECT_EQ(retrieve_track.retrieving, 1);

    drive_->insert_tracks({3, 3});
    disc_ready(0x0a000602, 2);
    retrieve_track.retrieving = 0;
    // From here one condition changes at a time on the same disc: first the Master asks while
    // exo_cd is set, then a client asks with it clear, and only the Master with it clear gets the
    // disc out.
    exo_cd = 1;
    cd_control(from_master(RET_FINAL, 12, 1));
    EXPECT_TRUE(drive_->has_disc()) << "a disc not in the catalogue stays for its client";
    exo_cd = 0;
    cd_control(from_client(RET_FINAL, 12, 1));
    EXPECT_TRUE(drive_->has_disc());
    cd_control(from_master(RET_FINAL, 12, 1));
    EXPECT_TRUE(drive_->ejected()) << "a disc nobody asked for goes";
    EXPECT_EQ(retrieve_track.album_no, NO_TRACK_ALBUM);
}

// Fixed: another server's rip left the Local's retrieval marked running,
// and it never took up a request of its Master again.
TEST_F(LocalCdCodes, TheMastersRequestFindsTheLocalReady)
{
    // Sets retrieving without a rip of the Local's own. The request below must get past that mark.
    cd_control(from_master(CD_LOADED, 20, 1));  // the Master rips a disc of its own
    ASSERT_EQ(retrieve_track.retrieving, 1);
    write_queue({{12, 1}});
    drive_->insert_tracks({3, 3});
    disc_ready(0x0a000602, 2);

    cd_retrieval_request(from_master(RET_REQ, 12, 1));
    auto loaded = next_message(master_end_);
    ASSERT_TRUE(loaded) << "the Local rips and tells its Master";
    EXPECT_EQ(loaded->code, static_cast<uint64_t>(CD_LOADED));
    EXPECT_EQ(loaded->p2, 12);
    EXPECT_EQ(loaded->p3, 1);
    EXPECT_GT(rip_pid, 0);

    // While it rips, a request changes nothing.
    cd_retrieval_request(from_master(RET_REQ, 12, 2));
    EXPECT_FALSE(next_message(master_end_, 50));
    // Still track 1 of the first request, not track 2 of the second.
    EXPECT_EQ(retrieve_track.track_no, 1);
}

}  // namespace
}  // namespace mevra_test
