/*
 * Checks how a WRITE_CD request is handled by calling cd_control directly, with the test playing
 * both the client and the process at the far end of cdw_sock. A request from from_client leaves a
 * table of contents in Local, a reply on the client's socket and a job on cdw_sock; from_child
 * then feeds back the result. cd_info.writer_fd links these steps: it holds the client's
 * descriptor during a write and 0 once the drive is free. Replies wait in their sockets, so a test
 * reads the earlier ones off before looking for a later one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "catalogue/album.h"
#include "cd/cd_control.h"
#include "cd/cd_info.h"
#include "cd_fixture.h"
#include "server/service.h"
#include "server/startup.h"

namespace mevra_test {
namespace {

// Each byte goes through uint8_t because a plain char may be negative and would spread its sign
// over the higher bits. The top byte is widened to uint32_t first, as a shift by 24 could overflow
// an int.
uint32_t le32(const std::string& s, size_t at)
{
    return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
           static_cast<uint8_t>(s[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

class Writer : public CdDir {
protected:
    // An empty result means that no job came within the timeout, which is how the tests show that
    // none was sent.
    std::optional<Reply> job(int timeout_ms = 100) { return next_message(cdw_sock[0], timeout_ms); }
};

TEST_F(Writer, AnAlbumAllRippedNamesItsMediaFiles)
{
    make_album(5, {"03:00", "04:00"}, 0, {1, 2});
    cd_control(from_client(WRITE_CD, 5, 9, "please"));
    auto reply = next_message(client_);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, static_cast<uint64_t>(WRITE_CD));
    EXPECT_EQ(reply->p2, 5);
    // The request's p3 of 9 comes back as 0, while its text is echoed.
    EXPECT_EQ(reply->p3, 0);
    EXPECT_EQ(reply->text, "please");
    EXPECT_EQ(read("Local/tocfile.toc"),
              "CD_DA\n\n"
              "TRACK AUDIO\nAUDIOFILE \"Media/0005_01.wav\" 0\n\n"
              "TRACK AUDIO\nAUDIOFILE \"Media/0005_02.wav\" 0\n\n");
    for (const std::string& n : names("Local")) EXPECT_EQ(n.rfind("Dummy_", 0), std::string::npos) << n;
    auto sent = job();
    ASSERT_TRUE(sent) << "the job goes to the supervisor";
    EXPECT_EQ(sent->code, static_cast<uint64_t>(WRITE_CD));
    EXPECT_EQ(sent->p2, 5);
    EXPECT_EQ(sent->p3, 0);
    EXPECT_EQ(sent->text, "Local/tocfile.toc");
    EXPECT_EQ(cd_info.writer_fd, client_fd_);
}

TEST_F(Writer, ATrackNotRippedIsWrittenAsSilenceOfItsLength)
{
    make_album(6, {"03:00", "00:02"}, 0, {1});
    cd_control(from_client(WRITE_CD, 6));
    EXPECT_EQ(read("Local/tocfile.toc"),
              "CD_DA\n\n"
              "TRACK AUDIO\nAUDIOFILE \"Media/0006_01.wav\" 0\n\n"
              "TRACK AUDIO\nAUDIOFILE \"Local/Dummy_02.wav\" 0\n\n");
    std::string dummy = read("Local/Dummy_02.wav");
    // Two seconds of 44100 frames of 4 bytes are 352800 bytes, and the 44-byte header makes
    // 352844. The RIFF size leaves out the first 8 bytes, hence 352836.
    ASSERT_EQ(dummy.size(), 352844u);
    EXPECT_EQ(dummy.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(dummy, 4), 352836u);
    EXPECT_EQ(dummy.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(dummy, 24), 44100u);
    EXPECT_EQ(le32(dummy, 28), 176400u);
    EXPECT_EQ(dummy.substr(36, 4), "data");
    EXPECT_EQ(le32(dummy, 40), 352800u);
    EXPECT_EQ(dummy.find_first_not_of('\0', 44), std::string::npos);
}

TEST_F(Writer, ASecondWriteIsRefusedUntilTheFirstIsDone)
{
    make_album(5, {"03:00"}, 0, {1});
    cd_control(from_client(WRITE_CD, 5));
    // Takes the first job off the socket, so that the last check of this test can only see a job
    // of the second request.
    ASSERT_TRUE(job());
    next_message(client_);
    int other = add_client();
    clear_message(msg_, WRITE_CD);
    msg_.origin = clients[1].fd;
    msg_.p2 = 5;
    cd_control(msg_);
    auto refused = next_message(other);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->p2, 1);
    EXPECT_EQ(refused->p3, 1);
    EXPECT_NE(log().find("CD drive is in use (" + std::to_string(client_fd_) + ")"), std::string::npos);
    EXPECT_FALSE(job());
}

TEST_F(Writer, TheWrittenDiscBecomesTheAlbumsAndIsEjected)
{
    make_album(5, {"00:03", "00:04"}, 0, {});
    cd_control(from_client(WRITE_CD, 5));
    next_message(client_);
    // At 75 sectors a second the tracks start at 2 and 5 seconds and the disc ends at 9, which
    // gives the album's lengths of 3 and 4 seconds. The disc id follows: 2 + 5 = 07, 9 - 2 = 0007
    // seconds, 02 tracks.
    drive_->insert_audio({150, 375}, 675);
    cd_control(from_child(CDW_DONE, cdw_sock[1], 5, 0, "07000702\n"));
    auto done = wait_client(CDW_DONE);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->p2, 5);
    EXPECT_EQ(done->p3, 0);
    EXPECT_EQ(done->text, "07000702\n");
    EXPECT_EQ(disc_id(album[5]), 0x07000702);
    EXPECT_NE(read("Data/cd0005").find(" 07000702 "), std::string::npos);
    EXPECT_TRUE(drive_->ejected());
    EXPECT_EQ(cd_info.writer_fd, 0);
}

TEST_F(Writer, ARefusedWriteIsPassedOnAndTheDiscEjected)
{
    make_album(5, {"00:03"}, 0x12345678, {});
    cd_control(from_client(WRITE_CD, 5));
    next_message(client_);
    drive_->insert_audio({150, 375}, 675);
    cd_control(from_child(CDW_DONE, cdw_sock[1], 3, 1, "Local/tocfile.toc"));
    auto done = wait_client(CDW_DONE);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->p2, 3);
    EXPECT_EQ(done->p3, 1);
    EXPECT_EQ(disc_id(album[5]), 0x12345678);
    EXPECT_TRUE(drive_->ejected());
    EXPECT_EQ(cd_info.writer_fd, 0) << "the drive is free again";
}

TEST_F(Writer, TheSupervisorsEndReportsTheWriteItHadUnderWay)
{
    make_album(5, {"00:03"}, 0, {});
    cd_control(from_client(WRITE_CD, 5));
    next_message(client_);
    // cd_child_ended is given the id held in cd_pid, so it takes the end as the CD child's and
    // clears cd_pid.
    cd_pid = 4242;
    EXPECT_TRUE(cd_child_ended(4242));
    EXPECT_EQ(cd_pid, 0);
    auto done = wait_client(CDW_DONE);
    ASSERT_TRUE(done) << "its client is not left waiting";
    EXPECT_EQ(done->p2, 5);
    EXPECT_EQ(done->p3, 4);
    EXPECT_EQ(cd_info.writer_fd, 0);
    EXPECT_FALSE(job(20)) << "the job it never read is dropped";
}

TEST_F(Writer, AFileThatCannotBeMadeRefusesTheWrite)
{
    make_album(5, {"00:03"}, 0, {});
    // A directory where the silent file should be: not even root opens it.
    mkdir((dir_ + "/Local/Dummy_01.wav").c_str(), 0777);
    cd_control(from_client(WRITE_CD, 5));
    auto refused = next_message(client_);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->p2, 1);
    EXPECT_EQ(refused->p3, 4);
    EXPECT_NE(log().find("Cannot open dummy WAV file Local/Dummy_01.wav - Is a directory"),
              std::string::npos);
    EXPECT_FALSE(job(20));

    // The drive counts as in use until the disc goes.
    cd_control(from_client(WRITE_CD, 5));
    // p3 tells the reasons apart: 1 for a drive in use, 4 for the silent file, 2 for the table of
    // contents.
    EXPECT_EQ(next_message(client_)->p3, 1);
    cd_control(from_child(CD_EMPTY, cd_sock[1], 0, 0, "FFFFFFFF\n"));
    next_message(client_);

    system(("rm -rf " + dir_ + "/Local && touch " + dir_ + "/Local").c_str());
    cd_control(from_client(WRITE_CD, 5));
    refused = next_message(client_);
    ASSERT_TRUE(refused);
    // With Local a plain file neither file can be made; 2 shows that the table of contents is
    // tried first.
    EXPECT_EQ(refused->p3, 2);
    EXPECT_NE(log().find("Cannot open Local/tocfile.toc - Not a directory"), std::string::npos);
}

}  // namespace
}  // namespace mevra_test
