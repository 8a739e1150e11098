/*
 * Drives the control process's handling of wanted tracks from inside the test: choosing one,
 * ripping it, and marking it online or giving it up. A test writes the queue, puts a disc in the
 * simulated drive or leaves it out, and lets check_retrieves or a client's RET_QUEUE choose a
 * track. It then lays down the audio file a ripper would have left and hands cd_control the
 * ripper's report. What follows is read from the client's messages, the queue, the log and the
 * globals retrieve_track, rip_pid and cd_info. The file must be there before the report, because
 * the report is checked against it.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "catalogue/album.h"
#include "cd/cd_control.h"
#include "cd/cd_info.h"
#include "cd/disc_id.h"
#include "cd/retrieval.h"
#include "cd/ripper.h"
#include "cd_fixture.h"
#include "harness/proc_files.h"
#include "dj/track_slot.h"
#include "server/clock.h"
#include "server/service.h"
#include "server/startup.h"

namespace mevra_test {
namespace {

// 240 s of 75 sectors with 2352 bytes each, 42336000 in all. A WAV file of that audio has 44 bytes
// of header on top, hence the + 44 in the tests.
constexpr int64_t four_minutes_bytes = 240LL * 75 * 2352;


// Keeps the order of arrival, for tests in which the sequence matters; has() below ignores it.
std::vector<uint64_t> codes_of(const std::vector<Reply>& replies)
{
    std::vector<uint64_t> codes;
    for (const Reply& r : replies) codes.push_back(r.code);
    return codes;
}

// True if some reply matches in code and both numbers. Its text is not compared.
bool has(const std::vector<Reply>& replies, int code, int64_t p2, int64_t p3)
{
    for (const Reply& r : replies)
        if (r.code == static_cast<uint64_t>(code) && r.p2 == p2 && r.p3 == p3) return true;
    return false;
}

// Album 12 of three four-minute tracks; its disc in the drive when wanted.
// The ripper runs a program that ends at once; the tests hand the control
// process the ripper's reports themselves.
class Retrieval : public CdDir {
protected:
    void SetUp() override
    {
        CdDir::SetUp();
        write("mevra.cfg", "CD_DRIVE = " + drive_->dir() + "\nCDPARANOIA = /bin/true\n");
        // The ID is worked out from the same lengths that insert_disc_12 gives the drive, so album
        // and disc match. Changing the lengths in one place only would make the disc a stranger.
        id12_ = disc_id_of({240, 240, 240});
        make_album(12, {"04:00", "04:00", "04:00"}, id12_);
        make_album(15, {"03:00"}, 0x0f0f0f01);
    }
    // Both steps are needed: the drive supplies the table of contents from which the size of a rip
    // is worked out, and disc_ready tells the control process which disc it has.
    void insert_disc_12()
    {
        drive_->insert_tracks({240, 240, 240});
        disc_ready(id12_, 3);
    }
    // The report arrives with the ripper's socket as its origin; the same code from a client is
    // ignored. p2 is 1 when the time limit struck, and p3 is the seconds the rip took.
    void rip_done(int64_t p2, int64_t p3) { cd_control(from_child(RIP_DONE, rip_sock[1], p2, p3)); }
    // Makes a file of the given size by truncating an empty one upwards, so no 42 MB of audio have
    // to be written. Only the size is meaningful; the content reads as zeros.
    void ripped_file(int a, int t, int64_t bytes)
    {
        char name[64];
        track_file_name(a, t, name, sizeof name);
        write(name, "");
        ASSERT_EQ(truncate((dir_ + "/" + name).c_str(), bytes), 0);
    }
    int64_t id12_ = 0;
};

TEST_F(Retrieval, NothingIsChosenWithoutADrive)
{
    write_queue({{12, 1}});
    // The queue holds a track that is not online, so the missing drive is the only reason for
    // choosing nothing.
    cd_present = 0;
    EXPECT_EQ(check_retrieves(NO_TRACK_ALBUM), NO_TRACK_ALBUM);
    EXPECT_TRUE(drain_client().empty());
}

TEST_F(Retrieval, AQueuedTrackWithoutItsDiscIsAskedFor)
{
    cd_control(from_client(RET_QUEUE, 12, 3));
    auto replies = drain_client();
    // The request goes out while the message is being handled, so it comes before the
    // acknowledgement.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(has(replies, RET_REQ, 12, 3)) << "every client is asked for the disc";
    EXPECT_EQ(replies[1].code, static_cast<uint64_t>(RET_QUEUE));
    EXPECT_EQ(replies[1].p2, 1) << "the acknowledgement";
    EXPECT_EQ(rip_pid, 0);
    EXPECT_EQ(retrieve_track.album_no, 12);
    EXPECT_EQ(retrieve_track.track_no, 3);
}

// A track taken offline while it plays still heads the queue until it
// ends: it is not wanted back from its disc.
TEST_F(Retrieval, ThePlayingTrackIsNotWanted)
{
    write_queue({{12, 1}, {12, 2}});
    playing_track.album_no = 12;
    playing_track.track_no = 1;
    EXPECT_EQ(check_retrieves(NO_TRACK_ALBUM), 12);
    EXPECT_EQ(retrieve_track.track_no, 2);
    EXPECT_TRUE(has(drain_client(), RET_REQ, 12, 2));
    // A global, put back so that the tests after this one do not see a playing track.
    playing_track.album_no = NO_TRACK_ALBUM;
}

TEST_F(Retrieval, AQueuedTrackWithItsDiscInTheDriveIsRippedAtOnce)
{
    insert_disc_12();
    cd_control(from_client(RET_QUEUE, 12, 3));
    auto replies = drain_client();
    // The order counts here: the rip is announced first, then the queueing is acknowledged.
    EXPECT_EQ(codes_of(replies), (std::vector<uint64_t>{CD_LOADED, RET_QUEUE}));
    EXPECT_TRUE(has(replies, CD_LOADED, 12, 3));
    EXPECT_GT(rip_pid, 0);
    EXPECT_EQ(retrieve_track.retrieving, 1);
    EXPECT_EQ(cd_info.rip_seconds, 240);
    EXPECT_EQ(cd_info.rip_bytes, four_minutes_bytes) << "from the table of contents";
    EXPECT_NE(log().find("Ripping:  0012/03 Artist 12        - Song 12.3        [04:00]"),
              std::string::npos)
        << log();
    // While a track is being retrieved the check returns at once with no album, although tracks
    // may be waiting.
    EXPECT_EQ(check_retrieves(NO_TRACK_ALBUM), NO_TRACK_ALBUM) << "one rip at a time";
}

TEST_F(Retrieval, ARippedTrackIsMarkedOnlineAndTheDiscEjectedAfterTheLast)
{
    write_queue({{12, 2}});
    insert_disc_12();
    ASSERT_EQ(check_retrieves(NO_TRACK_ALBUM), 12);
    drain_client();
    int before = online_tracks;
    // Exactly the expected audio plus the header, the size that counts as a complete rip.
    ripped_file(12, 2, four_minutes_bytes + 44);
    rip_done(0, 60);
    // The ratio is playing time over ripping time: 240 s / 60 s = 4.00.
    EXPECT_NE(log().find("Rip Done: 0012/02  60s Ratio: 4.00"), std::string::npos) << log();
    auto replies = drain_client();
    EXPECT_TRUE(has(replies, RET_DONE, 12, 2));
    EXPECT_TRUE(has(replies, ALBUM_WRITTEN, 12, 0));
    EXPECT_TRUE(has(replies, RET_FINAL, 12, 2)) << "nothing more is wanted from the disc";
    EXPECT_EQ(album[12].entries[2].online, 1);
    // The 1 after the disc ID is the online mark, so the change has reached the album's file and
    // not just memory.
    EXPECT_NE(read("Data/cd0012").find("Song 12.2\n04:00 - 00000000 1 "), std::string::npos);
    EXPECT_EQ(online_tracks, before + 1);
    EXPECT_EQ(queue(), (std::vector<std::pair<int, int>>{{12, 2}})) << "it stays queued, to be played";
    EXPECT_TRUE(drive_->ejected());
    EXPECT_EQ(cd_info.disc_ready, 0);
    EXPECT_EQ(retrieve_track.album_no, NO_TRACK_ALBUM);
}

TEST_F(Retrieval, AFailedRipGivesTheTrackUp)
{
    // Both the report and the file must be good for a track to be accepted. The first and last
    // rows have a file of the right size but a time-out in p2; the middle ones report success
    // without a file or with one of the wrong size. Half a track is 21168000 + 44 = 21168044
    // bytes, and 4096 surplus bytes are already too many where 44 are right.
    static const struct {
        const char* name;
        int64_t p2, p3;
        int64_t file;  // bytes of the ripped file; -1 none
        const char* logged;
    } cases[] = {
        {"killed by the time limit", 1, 0, four_minutes_bytes + 44, "Bad track:0012/01"},
        {"given up at once", 0, 1, -1, "Bad track:0012/01"},
        {"ended well without its file", 0, 60, -1, "Rip left no file Media/0012_01.wav"},
        {"ended well with half the track", 0, 60, four_minutes_bytes / 2 + 44,
         "Rip left Media/0012_01.wav with 21168044 bytes, 42336000 expected"},
        {"ended well with too much", 0, 60, four_minutes_bytes + 4096, "Bad track:0012/01"},
        {"a time-out that took its time", 1, 5, four_minutes_bytes + 44, "Timeout:  0012/01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log grows through all the rows, so each looks only at what was added after this
        // point.
        size_t mark = log().size();
        write_queue({{12, 1}, {15, 1}});
        insert_disc_12();
        ASSERT_EQ(check_retrieves(NO_TRACK_ALBUM), 12);
        // Disposes of the program that was really started, so that the report below is the only
        // one for this rip.
        end_ripper();
        drain_client();
        if (c.file >= 0) ripped_file(12, 1, c.file);
        rip_done(c.p2, c.p3);
        std::string l = log().substr(mark);
        EXPECT_NE(l.find(c.logged), std::string::npos) << l;
        // True for all rows but the last: a time-out after 5 seconds is logged as a time-out
        // instead of a bad track.
        if (c.p3 <= 1 || c.p2 == 0) {
            EXPECT_NE(l.find("Bad track:0012/01"), std::string::npos) << l;
        }
        auto replies = drain_client();
        EXPECT_TRUE(has(replies, RET_FAILED, 12, 1)) << "to the console, or everyone without one";
        EXPECT_FALSE(has(replies, RET_DONE, 12, 1));
        EXPECT_EQ(album[12].entries[1].online, 0);
        EXPECT_EQ(queue(), (std::vector<std::pair<int, int>>{{15, 1}})) << "off the queue";
        EXPECT_FALSE(exists("Media/0012_01.wav")) << "what is left of it goes";
        EXPECT_EQ(retrieve_track.album_no, 15) << "the next wanted track, of another disc";
        EXPECT_TRUE(drive_->ejected());
        // Leaves the tray empty for the disc of the next row.
        drive_->remove();
    }
}

TEST_F(Retrieval, TheDiscsWantedTracksComeBeforeOtherDiscs)
{
    // Album 15 stands between the two tracks of album 12, so going strictly by the queue would
    // change discs twice.
    write_queue({{12, 1}, {15, 1}, {12, 3}});
    insert_disc_12();
    ASSERT_EQ(check_retrieves(NO_TRACK_ALBUM), 12);
    EXPECT_EQ(retrieve_track.track_no, 1);
    ripped_file(12, 1, four_minutes_bytes + 44);
    end_ripper();
    rip_done(0, 60);
    EXPECT_EQ(retrieve_track.album_no, 12) << "not album 15";
    EXPECT_EQ(retrieve_track.track_no, 3);
    EXPECT_EQ(retrieve_track.retrieving, 1);
    // Still in the drive, because track 3 is wanted from the same disc.
    EXPECT_FALSE(drive_->ejected());
    ripped_file(12, 3, four_minutes_bytes + 44);
    end_ripper();
    rip_done(0, 60);
    auto replies = drain_client();
    EXPECT_TRUE(has(replies, RET_FINAL, 12, 3));
    EXPECT_TRUE(has(replies, RET_REQ, 15, 1)) << "its disc asked for once the drive is empty";
    EXPECT_EQ(retrieve_track.album_no, 15) << "then the other disc's track is chosen";
    EXPECT_EQ(retrieve_track.retrieving, 0);
    EXPECT_TRUE(drive_->ejected());
}

// A Local with the disc rips for the Master; the Master, which has no disc,
// follows its reports.  Fixed: the Local's RET_DONE ends the Master's
// retrieval, so the second track is asked for without a CANCEL.
TEST_F(Retrieval, TheMasterFollowsALocalRippingTwoTracks)
{
    write_queue({{12, 1}, {12, 2}});
    ASSERT_EQ(check_retrieves(NO_TRACK_ALBUM), 12);
    EXPECT_TRUE(has(drain_client(), RET_REQ, 12, 1));

    int local = add_client();
    // The server's end of the connection. Messages built below carry it as their origin and so
    // pass for the Local's.
    int local_fd = clients[1].fd;
    int before = online_tracks;
    for (int t : {1, 2}) {
        SCOPED_TRACE(t);
        // The one message buffer is used for both codes, so it is emptied each time before it is
        // filled.
        clear_message(msg_, CD_LOADED);
        msg_.origin = local_fd;
        msg_.p2 = 12;
        msg_.p3 = t;
        cd_control(msg_);
        EXPECT_EQ(retrieve_track.retrieving, 1);
        EXPECT_TRUE(has(drain_client(), CD_LOADED, 12, t)) << "passed on";
        // The Local's track has to be in Media before its RET_DONE is handled; the end of this
        // test shows what happens without it.
        ripped_file(12, t, four_minutes_bytes + 44);
        clear_message(msg_, RET_DONE);
        msg_.origin = local_fd;
        msg_.p2 = 12;
        msg_.p3 = t;
        cd_control(msg_);
        EXPECT_EQ(album[12].entries[t].online, 1);
        auto replies = drain_client();
        EXPECT_TRUE(has(replies, ALBUM_WRITTEN, 12, 0));
        // After track 1 the disc is still needed, so track 2 is requested. After track 2 nothing
        // is left, and RET_FINAL closes the retrieval.
        if (t == 1) {
            EXPECT_TRUE(has(replies, RET_REQ, 12, 2)) << "the next track is asked for";
        } else {
            EXPECT_TRUE(has(replies, RET_FINAL, 12, 2));
            EXPECT_EQ(retrieve_track.album_no, NO_TRACK_ALBUM);
        }
    }
    EXPECT_TRUE(drain_client(50).empty());
    EXPECT_EQ(online_tracks, before + 2) << "the picker counts them";
    (void)local;

    // A RET_DONE for a track whose file is not there marks nothing.
    cd_control(from_client(RET_DONE, 12, 3));
    EXPECT_EQ(album[12].entries[3].online, 0);
    EXPECT_NE(log().find("RET_DONE for 0012/03 without its audio file"), std::string::npos);
}

TEST_F(Retrieval, CancelGivesUpTheRetrievalOnce)
{
    write_queue({{12, 1}, {15, 1}});
    ASSERT_EQ(check_retrieves(NO_TRACK_ALBUM), 12);
    drain_client();
    cd_control(from_client(CANCEL));
    auto replies = drain_client();
    ASSERT_FALSE(replies.empty());
    // The acknowledgement comes ahead of everything the cancelling sets off.
    EXPECT_EQ(replies[0].code, static_cast<uint64_t>(CANCEL));
    EXPECT_EQ(replies[0].p2, 1);
    int cancelled = 0;
    // Counts the notices instead of looking for one, since a second CANCELLED would be as wrong as
    // none.
    for (const Reply& r : replies) cancelled += r.code == CANCELLED && r.p2 == 12 && r.p3 == 1;
    EXPECT_EQ(cancelled, 1);
    EXPECT_NE(log().find("Cancel:   0012/01"), std::string::npos);
    EXPECT_EQ(queue(), (std::vector<std::pair<int, int>>{{15, 1}}));
    EXPECT_TRUE(has(replies, RET_REQ, 15, 1)) << "the next wanted track";
}

TEST_F(Retrieval, RippingWithoutTheProgramIsAnAlert)
{
    // Replaces the program set by the fixture with one that does not exist.
    write("mevra.cfg", "CD_DRIVE = " + drive_->dir() + "\nCDPARANOIA = /nonexistent/cdparanoia\n");
    insert_disc_12();
    cd_control(from_client(RET_QUEUE, 12, 1));
    auto replies = drain_client();
    bool alert = false;
    for (const Reply& r : replies)
        alert |= r.code == ALERT && r.p2 == 1 && r.text == "Cannot execute \"cdparanoia\": is it installed?";
    EXPECT_TRUE(alert);
    EXPECT_EQ(rip_pid, 0);
    // The failed start does not clear the retrieval, so the same track is not tried over and over.
    EXPECT_EQ(retrieve_track.retrieving, 1) << "until a CANCEL";
}

// The reports of the children are theirs alone.
TEST_F(Retrieval, ReportsOfTheChildrenFromAClientChangeNothing)
{
    write_queue({{12, 1}});
    insert_disc_12();
    ASSERT_EQ(check_retrieves(NO_TRACK_ALBUM), 12);
    end_ripper();
    // A marker and not a real process. A report taken for the ripper's would change it.
    rip_pid = 4242;
    drain_client();
    // The file is complete, so the origin of the report is the only thing that keeps the track
    // from going online.
    ripped_file(12, 1, four_minutes_bytes + 44);
    // The text is a disc ID other than that of album 12, which makes an accepted CD_READY visible
    // in disc_id.
    for (int code : {RIP_DONE, CD_EMPTY, CD_READY, CDW_DONE}) cd_control(from_client(code, 0, 60, "12345678\n"));
    EXPECT_EQ(album[12].entries[1].online, 0);
    EXPECT_EQ(cd_info.disc_ready, 1);
    EXPECT_EQ(cd_info.disc_id, id12_);
    EXPECT_EQ(rip_pid, 4242);
    EXPECT_TRUE(drain_client().empty());
    // Cleared so that nothing later takes the marker for a running child.
    rip_pid = 0;
}

// The process ids of the stand-in ripping program of this test.
std::vector<int> standin_rips(const std::string& dir)
{
    std::vector<int> found;
    for (int pid : proc_pids())
        if (proc_cwd(pid) == dir &&
            proc_file(pid, "cmdline").find("tests/cd/cdparanoia") != std::string::npos)
            found.push_back(pid);
    return found;
}

// Fixed: a ripper that ends without its report would have left the
// retrieval running for ever.
TEST_F(Retrieval, ARipperThatEndsWithoutItsReportIsAFailedRip)
{
    // Puts back the usual configuration, since the fixture's /bin/true would be gone before it
    // could be found.
    write_config();
    drive_->set_ripping("1 slow\n");
    write_queue({{12, 1}});
    insert_disc_12();
    ASSERT_EQ(check_retrieves(NO_TRACK_ALBUM), 12);
    int ripper = rip_pid;
    ASSERT_GT(ripper, 0);
    long deadline = monotonic_ms() + 5000;
    while (standin_rips(dir_).empty() && monotonic_ms() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(standin_rips(dir_).empty());
    drain_client();

    // SIGKILL cannot be caught, so the ripper has no chance to send RIP_DONE.
    kill(ripper, SIGKILL);
    waitpid(ripper, nullptr, 0);
    // True means that the ended process was the ripper; the missing report is then made up for by
    // the same handling as a failed rip. The second call at the end finds no ripper with that ID
    // any more.
    EXPECT_TRUE(cd_child_ended(ripper));
    EXPECT_NE(log().find("Ripper " + std::to_string(ripper) + " ended without its report"),
              std::string::npos);
    EXPECT_NE(log().find("Bad track:0012/01"), std::string::npos);
    EXPECT_TRUE(has(drain_client(), RET_FAILED, 12, 1));
    EXPECT_EQ(rip_pid, 0);
    EXPECT_EQ(retrieve_track.retrieving, 0);
    deadline = monotonic_ms() + 5000;
    while (!standin_rips(dir_).empty() && monotonic_ms() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(standin_rips(dir_).empty()) << "its cdparanoia went with it";
    EXPECT_FALSE(cd_child_ended(ripper)) << "reported once";
}

}  // namespace
}  // namespace mevra_test
