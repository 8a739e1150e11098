/*
 * Checks the drive functions against a simulated drive, a directory in which the disc is a small
 * text file. The fixture opens one descriptor on that directory and keeps it for the whole test
 * while discs are put in, replaced and ejected, so each call has to answer for the disc present at
 * that moment. The tests act on the disc through the SimulatedDrive object and look at it through
 * the descriptor, which ties both to one file format. The last test uses a real device that is no
 * drive, where the calls must fail.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "cd/drive.h"
#include "harness/sim_drive.h"
#include "harness/work_dir.h"

namespace mevra_test {
namespace {

class SimulatedDriveFile : public WorkDir {
protected:
    void SetUp() override
    {
        // The base class comes first, as the drive is made inside the directory it sets up;
        // TearDown goes the other way and closes the descriptor before that directory is dealt
        // with.
        WorkDir::SetUp();
        drive_ = std::make_unique<SimulatedDrive>(dir_ + "/drive");
        fd_ = drive_open(drive_->dir().c_str());
        ASSERT_GT(fd_, 0);
    }
    void TearDown() override
    {
        close(fd_);
        WorkDir::TearDown();
    }
    std::unique_ptr<SimulatedDrive> drive_;
    int fd_ = -1;
};

TEST_F(SimulatedDriveFile, ReadsTheDiscFileAsATableOfContents)
{
    // Positions in the file count from 150 frames, the two seconds before the first track, and the
    // functions return them without that: 15150 becomes 15000 and the lead-out 30150 becomes
    // 30000. A malformed file gives the same status as a blank disc, while a missing lead-out only
    // makes the lead-out itself unreadable.
    static const struct {
        const char* name;
        const char* disc;  // nullptr: no disc
        int status;
        int tracks;  // 0: no table of contents
        int64_t lba1, lba2;
        bool leadout;
    } cases[] = {
        {"empty tray", nullptr, DISC_NO_DISC, 0, 0, 0, false},
        {"blank disc", "blank\n", DISC_NO_INFO, 0, 0, 0, false},
        {"two tracks", "audio\n150\n15150\nleadout 30150\n", DISC_AUDIO, 2, 0, 15000, true},
        {"no lead-out line", "audio\n150\n15150\n", DISC_AUDIO, 2, 0, 15000, false},
        {"unknown kind", "data\n150\nleadout 300\n", DISC_NO_INFO, 0, 0, 0, false},
        {"garbled track", "audio\n150\nfifteen\nleadout 300\n", DISC_NO_INFO, 0, 0, 0, false},
        {"starts going back", "audio\n15150\n150\nleadout 30150\n", DISC_NO_INFO, 0, 0, 0, false},
        {"no tracks", "audio\nleadout 300\n", DISC_NO_INFO, 0, 0, 0, false},
        {"lines after the lead-out", "audio\n150\nleadout 300\n400\n", DISC_NO_INFO, 0, 0, 0, false},
        {"empty file", "", DISC_NO_INFO, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.disc)
            drive_->insert_text(c.disc);
        else
            drive_->remove();
        EXPECT_EQ(drive_disc_status(fd_), c.status);
        int last = 0;
        EXPECT_EQ(drive_last_track(fd_, last), c.tracks > 0);
        if (c.tracks == 0) continue;
        EXPECT_EQ(last, c.tracks);
        int64_t lba = -1;
        ASSERT_TRUE(drive_track_start(fd_, 1, lba));
        EXPECT_EQ(lba, c.lba1);
        // The readable rows have exactly two tracks, so track 3 is the first number past the end.
        ASSERT_TRUE(drive_track_start(fd_, 2, lba));
        EXPECT_EQ(lba, c.lba2);
        EXPECT_FALSE(drive_track_start(fd_, 3, lba));
        EXPECT_EQ(drive_track_start(fd_, LEADOUT_TRACK, lba), c.leadout);
        if (c.leadout) {
            EXPECT_EQ(lba, 30000);
        }
    }
}

TEST_F(SimulatedDriveFile, ADataTrackIsMarkedAfterItsStart)
{
    drive_->insert_text("audio\n150\n15150 \n30150 data\nleadout 50000\n");
    // Starts as true so that the first check proves the function wrote its answer. The space after
    // 15150 must not turn track 2 into a data track.
    bool data = true;
    int64_t lba = -1;
    ASSERT_TRUE(drive_track_is_data(fd_, 1, data));
    EXPECT_FALSE(data);
    ASSERT_TRUE(drive_track_is_data(fd_, 2, data));
    EXPECT_FALSE(data);
    ASSERT_TRUE(drive_track_is_data(fd_, 3, data));
    EXPECT_TRUE(data);
    ASSERT_TRUE(drive_track_start(fd_, 3, lba));
    EXPECT_EQ(lba, 30000);
    EXPECT_FALSE(drive_track_is_data(fd_, 4, data));
    drive_->insert_text("audio\n150\n15150 dat\nleadout 50000\n");
    int last;
    EXPECT_FALSE(drive_last_track(fd_, last)) << "any other word makes the file unreadable";
}

TEST_F(SimulatedDriveFile, EjectMovesTheDiscOutUnlessTheDoorIsLocked)
{
    // This first disc leaves a disc.ejected file behind, so the later eject has one to replace.
    drive_->insert_text("blank\n");
    ASSERT_TRUE(drive_eject(fd_));
    EXPECT_FALSE(drive_->has_disc());
    EXPECT_TRUE(drive_->ejected());

    drive_->insert_text("audio\n150\nleadout 3000\n");
    ASSERT_TRUE(drive_lock_door(fd_, true));
    EXPECT_TRUE(drive_->locked());
    // Cleared first, so that EBUSY can only come from this call.
    errno = 0;
    EXPECT_FALSE(drive_eject(fd_));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(drive_->has_disc());

    ASSERT_TRUE(drive_lock_door(fd_, false));
    EXPECT_FALSE(drive_->locked());
    EXPECT_TRUE(drive_lock_door(fd_, false)) << "unlocking an unlocked door";
    ASSERT_TRUE(drive_eject(fd_));
    EXPECT_EQ(read("drive/disc.ejected"), "audio\n150\nleadout 3000\n") << "the older one replaced";
    EXPECT_TRUE(drive_eject(fd_)) << "an empty tray opens all the same";
}

TEST_F(SimulatedDriveFile, ADeviceIsNotTakenForADirectory)
{
    // Opening succeeds for an existing device, drive or not; the failure shows only when it is
    // asked about a disc.
    int fd = drive_open("/dev/null");
    ASSERT_GT(fd, 0);
    int last;
    EXPECT_FALSE(drive_last_track(fd, last)) << "the ioctl fails on a device that is no drive";
    EXPECT_EQ(drive_disc_status(fd), -1);
    EXPECT_FALSE(drive_eject(fd));
    close(fd);
    EXPECT_LT(drive_open("/nonexistent/drive"), 0);
}

}  // namespace
}  // namespace mevra_test
