/*
 * Runs the CD supervisor's polling cycle inside the test process, one pass per call, against a
 * simulated drive. The state kept between passes lets a disc be reported once when it comes and
 * once when it goes. Disc reports arrive on cd_sock[1], while cdw_sock[1] carries write requests
 * in and their outcome back. A test changes the drive or sends a request, runs cycle() and only
 * then reads the report, since nothing happens between passes.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "catalogue/album.h"
#include "cd/cd_info.h"
#include "cd/supervisor.h"
#include "cd_fixture.h"
#include "server/send.h"
#include "server/startup.h"

namespace mevra_test {
namespace {

// The supervisor's cycle run in the test, which reads its reports at the
// control process's ends of the socket pairs.
class Supervisor : public CdDir {
protected:
    void SetUp() override
    {
        CdDir::SetUp();
        // The test's own process serves as the parent; it is alive, so the parent check passes
        // until a test changes the id.
        state_ = initial_supervisor_state(getpid());
    }
    CycleEnd cycle() { return supervisor_cycle(state_, 0); }
    std::optional<Reply> report(int timeout_ms = 50) { return next_message(cd_sock[1], timeout_ms); }
    std::optional<Reply> write_report(int timeout_ms = 50)
    {
        return next_message(cdw_sock[1], timeout_ms);
    }
    void request_write(int album_no)
    {
        static Message m;
        clear_message(m, WRITE_CD);
        m.p2 = album_no;
        set_text(m, "Local/tocfile.toc");
        send_msg(m, cdw_sock[1]);
    }
    SupervisorState state_{};
};

TEST_F(Supervisor, OneReportPerInsertionAndPerRemoval)
{
    for (int i = 0; i < 3; ++i) ASSERT_EQ(cycle(), CycleEnd::polled);
    EXPECT_FALSE(report()) << "nothing until a disc comes";

    drive_->insert_audio({150, 15150}, 30150);
    for (int i = 0; i < 3; ++i) cycle();
    auto ready = report();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->code, static_cast<uint64_t>(CD_READY));
    EXPECT_EQ(ready->p2, 2);
    EXPECT_EQ(ready->p3, 0);
    // Starts of 2 and 202 s give the digit sum 2 + 4 = 06, the lead-out 400 s after the first
    // start gives 0190, and two tracks give 02.
    EXPECT_EQ(ready->text, "06019002\n");
    EXPECT_FALSE(report()) << "one CD_READY for one insertion";
    EXPECT_NE(log().find("CD inserted: 06019002"), std::string::npos);

    drive_->remove();
    for (int i = 0; i < 3; ++i) cycle();
    auto empty = report();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->code, static_cast<uint64_t>(CD_EMPTY));
    EXPECT_EQ(empty->text, "FFFFFFFF\n");
    EXPECT_FALSE(report()) << "one CD_EMPTY for one removal";
}

TEST_F(Supervisor, TheExampleDiscBecomesAlbumZero)
{
    drive_->insert_audio({150, 15150}, 30150);
    cycle();
    // Three lines for each entry, entry 0 first: its 06:40 is the sum of both tracks, and it alone
    // carries the disc id. track_count leaves it out and is 2.
    EXPECT_EQ(read("Local/cd0000"),
              "Unknown\nTrack 00\n06:40 - 00000000 0 06019002 0\n"
              "Unknown\nTrack 01\n03:20 - 00000000 0 00000000 0\n"
              "Unknown\nTrack 02\n03:20 - 00000000 0 00000000 0\n");
    EXPECT_EQ(album[0].in_use, 2);
    EXPECT_EQ(album[0].track_count, 2);
}

// The drive's album is no catalogue file for everyone to edit: it is made
// as any other file of the server is, under the process's creation mask.
TEST_F(Supervisor, TheDiscsAlbumHasTheDefaultPermissions)
{
    static const struct {
        mode_t mask, expected;
    } cases[] = {{022, 0644}, {077, 0600}, {0, 0666}};
    const mode_t old = umask(022);
    for (const auto& k : cases) {
        umask(k.mask);
        drive_->insert_audio({150, 15150}, 30150);
        cycle();
        drive_->remove();
        cycle();
        struct stat st;
        ASSERT_EQ(stat("Local/cd0000", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, k.expected) << "umask " << std::oct << k.mask;
        // The mask acts only when a file is created; one left from the previous case would keep
        // its old mode.
        unlink("Local/cd0000");
    }
    umask(old);
}

TEST_F(Supervisor, ADiscWhoseLeadOutCannotBeReadIsRetriedUntilItCan)
{
    drive_->insert_text("audio\n150\n15150\n");
    for (int i = 0; i < 3; ++i) cycle();
    EXPECT_FALSE(report());
    // The unreadable disc is not recorded as the current one, so a later pass tries again instead
    // of taking it for a disc already reported.
    EXPECT_EQ(state_.current, 0);
    drive_->insert_audio({150, 15150}, 30150);
    cycle();
    auto ready = report();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->text, "06019002\n");
}

TEST_F(Supervisor, AWriteIsReportedByTheNextPollInsteadOfTheDisc)
{
    make_album(5, {"00:03", "00:04"}, 0, {});
    drive_->insert_blank();
    cycle();
    EXPECT_FALSE(report()) << "a blank disc has no table of contents";

    // Only the writer's TOC file is needed; the control process writes it.
    write("Local/Dummy_01.wav", std::string(44 + 3 * 176400, '\0'));
    // A second of CD audio is 44100 * 2 * 2 = 176400 bytes or 75 frames, after a 44-byte header.
    // So 3 s take 225 frames and 4 s take 300: the second track starts at 150 + 225 = 375 and the
    // lead-out is at 675.
    write("Local/Dummy_02.wav", std::string(44 + 4 * 176400, '\0'));
    write("Local/tocfile.toc",
          "CD_DA\n\nTRACK AUDIO\nAUDIOFILE \"Local/Dummy_01.wav\" 0\n\n"
          "TRACK AUDIO\nAUDIOFILE \"Local/Dummy_02.wav\" 0\n\n");
    request_write(5);
    cycle();  // takes the request, writes, and reads the written disc
    auto done = write_report();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->code, static_cast<uint64_t>(CDW_DONE));
    EXPECT_EQ(done->p2, 5);
    EXPECT_EQ(done->p3, 0);
    // Tracks of 3 and 4 seconds from 00:02: starts 2 and 5, lead-out 9 s.
    EXPECT_EQ(done->text, "07000702\n");
    EXPECT_FALSE(report()) << "not as CD_READY";
    EXPECT_EQ(drive_->disc(), "audio\n150\n375\nleadout 675\n");
    std::string l = log();
    EXPECT_NE(l.find("Starting to write CD backup of album 0005"), std::string::npos) << l;
    EXPECT_NE(l.find("Writing track 02 (AUDIO/AUDIO)..."), std::string::npos) << l;
    EXPECT_NE(l.find("Finished writing  CD backup of album 0005"), std::string::npos) << l;
    EXPECT_TRUE(drive_->locked()) << "the writer locks the door; the eject opens it";
}

TEST_F(Supervisor, AWriteThatLeavesNoReadableDiscIsReportedWithoutOne)
{
    drive_->insert_blank();
    write("Local/tocfile.toc", "CD_DA\n\n");  // no tracks: the writer stand-in gives up
    request_write(7);
    cycle();
    auto done = write_report();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->p2, 7);
    // A write that was tried and failed: p3 is 4 instead of 0, and the text is the one also sent
    // for an empty drive.
    EXPECT_EQ(done->p3, 4);
    EXPECT_EQ(done->text, "FFFFFFFF\n");
}

TEST_F(Supervisor, AWriteWithoutABlankDiscIsRefusedAtOnce)
{
    drive_->insert_audio({150, 15150}, 30150);
    cycle();
    ASSERT_TRUE(report());
    request_write(5);
    cycle();
    auto refused = write_report();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, static_cast<uint64_t>(CDW_DONE));
    // A refusal has 3 here, not the requested album 5, and returns the request's own text; p3 is
    // 1, apart from the 4 of a failed write.
    EXPECT_EQ(refused->p2, 3);
    EXPECT_EQ(refused->p3, 1);
    EXPECT_EQ(refused->text, "Local/tocfile.toc");
    EXPECT_EQ(log().find("Starting to write"), std::string::npos);
}

TEST_F(Supervisor, EndsWhenItsParentOrItsRequestsGo)
{
    state_.parent = 999999999;  // no such process
    EXPECT_EQ(cycle(), CycleEnd::failed);
    EXPECT_NE(log().find(": No parent - closing"), std::string::npos);

    // A live parent again, so that the second failure comes from the request socket, which ends in
    // the middle of a header.
    state_.parent = getpid();
    ASSERT_EQ(::write(cdw_sock[1], "6e 0000 0", 9), 9);  // a header cut short
    shutdown(cdw_sock[1], SHUT_WR);
    EXPECT_EQ(cycle(), CycleEnd::failed);
}

TEST_F(Supervisor, WaitsWhenTheDeviceDoesNotOpen)
{
    close(cd_drive);
    // With cd_drive at 0 the cycle has to open the device itself; a missing one gives no_device,
    // kept apart from the failed of a lost parent.
    cd_drive = 0;
    snprintf(cd_rom, sizeof cd_rom, "/nonexistent/cdrom");
    EXPECT_EQ(cycle(), CycleEnd::no_device);
    EXPECT_NE(log().find("WARNING - failed to open CD-ROM drive - No such file or directory"),
              std::string::npos);
}

}  // namespace
}  // namespace mevra_test
