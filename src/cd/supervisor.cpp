/*
 * Runs a forked child whose loop turns the state of the CD drive into messages for the control
 * process. Each cycle first waits on cdw_sock for a write request, a wait that also sets the pace,
 * then tests that the parent lives, opens the drive if need be and looks for a disc.
 * SupervisorState carries what was last told from one cycle to the next, so a disc that stays in
 * the drive is reported once. A finished write sets write_pending, and a later look at the drive
 * answers it with CDW_DONE in place of CD_READY or CD_EMPTY.
 */
#include "cd/supervisor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "catalogue/album.h"
#include "cd/cd_info.h"
#include "cd/disc_id.h"
#include "cd/drive.h"
#include "cd/writer.h"
#include "server/atomic_file.h"
#include "server/children.h"
#include "server/log.h"
#include "server/send.h"
#include "server/service.h"
#include "server/startup.h"

namespace {

constexpr int poll_ms = 1000;
constexpr unsigned no_device_pause_seconds = 5;

Message report;
Message request;
char album_text[MESSAGE_TEXT_MAX + 1];

// The name the server was started as, for the last line of an orphaned
// supervisor.  Argument zero now holds the process name, so it comes from
// the program file.
void program_name(char* out, size_t size)
{
    char path[256];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink adds no terminator, hence the byte kept free for it above. A program at
    // /usr/bin/foo comes out as foo.
    if (n <= 0) {
        snprintf(out, size, "mevra");
        return;
    }
    path[n] = '\0';
    const char* slash = strrchr(path, '/');
    snprintf(out, size, "%s", slash ? slash + 1 : path);
}

// Reads exactly n bytes, in as many reads as it takes; false at an end or error.
bool read_fully(int fd, char* out, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, out + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// A write request from the control process, when one comes within wait_ms.
// False when the socket pair has ended or failed.
bool take_write_request(SupervisorState& s, int wait_ms)
{
    pollfd p{cdw_sock[0], POLLIN, 0};
    // A timeout or an interrupted wait counts as no request, and the cycle goes on to the drive. A
    // closed socket pair wakes poll as well, and the failing read below then ends the supervisor.
    if (poll(&p, 1, wait_ms) <= 0) return true;
    char header[MESSAGE_HEADER_SIZE + 1] = {};
    if (!read_fully(cdw_sock[0], header, MESSAGE_HEADER_SIZE)) return false;
    if (!parse_header(header, request) || request.length > MESSAGE_TEXT_MAX) return false;
    if (!read_fully(cdw_sock[0], request.text, request.length)) return false;
    request.text[request.length] = '\0';

    int album_no = static_cast<int>(request.p2);
    int r = write_cd(album_no, request.text);
    // A refused write leaves write_pending alone, so the look at the drive that follows does not
    // answer the same request again.
    if (r != 0) {
        request.origin = cdw_sock[0];
        request.code = CDW_DONE;
        request.p1 = 0;
        request.p2 = r;
        request.p3 = 1;
        send_msg(request, cdw_sock[0]);
        return true;
    }
    s.write_pending = 1;
    s.write_album = album_no;
    return true;
}

void send_id(int code, int fd, int64_t p2, int64_t p3, int64_t id)
{
    clear_message(report, code);
    report.p2 = p2;
    report.p3 = p3;
    // Eight hex digits, zero-filled: 0xA0B goes out as 00000A0B. write_cd_done reads them back in
    // base 16.
    snprintf(report.text, sizeof report.text, "%8.8lX\n", static_cast<unsigned long>(id));
    send_msg(report, fd);
}

// CD_EMPTY is sent on the change only. An owed CDW_DONE must be handled before that test:
// last_reported can already be NO_DISC_ID when a write starts, and the client would then get no
// answer.
void report_no_disc(SupervisorState& s)
{
    s.current = NO_DISC_ID;
    if (s.write_pending) {
        s.write_pending = 0;
        send_id(CDW_DONE, cdw_sock[0], s.write_album, 4, NO_DISC_ID);
        s.last_reported = NO_DISC_ID;
        return;
    }
    if (s.last_reported == NO_DISC_ID) return;
    send_id(CD_EMPTY, cd_sock[0], 0, 0, NO_DISC_ID);
    s.last_reported = NO_DISC_ID;
}

// Fills lba[0] to lba[last - 1] with the track starts and lba[last] with the lead-out, so 12
// tracks take 13 values. One failed read rejects the whole table.
bool read_toc(int last, DiscToc& toc)
{
    toc.tracks = last;
    for (int i = 1; i <= last; ++i)
        if (!drive_track_start(cd_drive, i, toc.lba[i - 1])) return false;
    return drive_track_start(cd_drive, LEADOUT_TRACK, toc.lba[last]);
}

}  // namespace

void close_client_connections()
{
    for (const ClientSlot& slot : clients)
        if (slot.in_use) close(slot.fd);
}

// With both ids at NO_DISC_ID, a drive found empty at the start causes no message, while a disc
// already in it is read and reported as new.
SupervisorState initial_supervisor_state(pid_t parent)
{
    return SupervisorState{NO_DISC_ID, NO_DISC_ID, 0, 0, parent};
}

bool write_disc_album(const DiscToc& toc, const DiscTimes& times)
{
    Album& a = album[DRIVE_ALBUM];
    memset(&a, 0, sizeof a);
    size_t len = 0;
    for (int e = 0; e <= toc.tracks; ++e) {
        AlbumEntry& entry = a.entries[e];
        snprintf(entry.artist, sizeof entry.artist, "Unknown");
        snprintf(entry.title, sizeof entry.title, "Track %02d", e);
        format_duration(times.seconds[e], entry.duration);
        entry.status = '-';
        // Entry 0 stands for the disc as a whole, and its last_picked field carries the disc id.
        if (e == 0) entry.last_picked = times.disc_id;
        len += format_entry(entry, album_text + len, static_cast<int>(sizeof album_text - len));
    }
    char name[32];
    album_file_name(DRIVE_ALBUM, name, sizeof name);
    // Not a catalogue file: the disc's album is made as any other file is.
    switch (write_file_atomically(name, album_text, len, default_file_mode())) {
    case WriteResult::open_failed:
        mevralog("Cannot open %s - %s", name, strerror(errno));
        return false;
    case WriteResult::write_failed:
        mevralog("Cannot write to %s - %s", name, strerror(errno));
        return false;
    case WriteResult::ok: break;
    }
    // Set only after the file is written: on a failure the cleared album stays marked as not in
    // use.
    a.in_use = 2;
    a.track_count = toc.tracks;
    return true;
}

CycleEnd supervisor_cycle(SupervisorState& s, int wait_ms)
{
    if (!take_write_request(s, wait_ms)) return CycleEnd::failed;
    // Signal 0 delivers nothing and only tests whether the process exists.
    if (kill(s.parent, 0) != 0 && errno == ESRCH) {
        char name[64];
        program_name(name, sizeof name);
        mevralog("%s: No parent - closing", name);
        return CycleEnd::failed;
    }
    // 0 means not opened yet. Once open, the descriptor is kept for the following cycles.
    if (cd_drive == 0) {
        int fd = drive_open(cd_rom);
        if (fd < 0) {
            mevralog("WARNING - failed to open CD-ROM drive - %s\n", strerror(errno));
            return CycleEnd::no_device;
        }
        cd_drive = fd;
    }
    int last;
    if (!drive_last_track(cd_drive, last)) {
        report_no_disc(s);
        return CycleEnd::polled;
    }
    // The table is read only when a new disc may have come.
    if (s.last_reported != NO_DISC_ID && s.current == s.last_reported) return CycleEnd::polled;

    static DiscToc toc;
    if (!read_toc(last, toc)) {
        s.current = 0;  // read again next second
        return CycleEnd::polled;
    }
    DiscTimes times = disc_times(toc);
    s.current = times.disc_id;
    // The album's file must be in place before the report goes out, so that whoever acts on
    // CD_READY finds this disc's tracks there and not the last one's.
    if (!write_disc_album(toc, times)) return CycleEnd::failed;
    if (s.write_pending) {
        s.write_pending = 0;
        send_id(CDW_DONE, cdw_sock[0], s.write_album, 0, s.current);
    } else {
        send_id(CD_READY, cd_sock[0], last, 0, s.current);
    }
    // From here the test above the table read ends each cycle early, until a poll without a disc
    // resets both ids.
    s.last_reported = s.current;
    mevralog("CD inserted: %8.8lX", static_cast<unsigned long>(s.current));
    return CycleEnd::polled;
}

int cd_check()
{
    // Taken before the fork, because in the child getpid would give the child's own id.
    pid_t parent = getpid();
    pid_t pid = fork_child();
    if (pid < 0) {
        mevralog("CD Supervisory Fork failed");
        return -1;
    }
    if (pid > 0) {
        watch_child(pid);
        mevralog("CD Supervisory started");
        return pid;
    }
    change_proc_name(prog_desc, "CD Super");
    if (c_sock > 0) close(c_sock);
    close_client_connections();
    SupervisorState s = initial_supervisor_state(parent);
    // No sleep is needed in the polled case, as the wait for a request takes up to poll_ms. After
    // no_device the pause comes on top, so the next try is about six seconds away.
    for (;;) {
        switch (supervisor_cycle(s, poll_ms)) {
        case CycleEnd::polled: break;
        case CycleEnd::no_device: sleep(no_device_pause_seconds); break;
        case CycleEnd::failed: _exit(1);
        }
    }
}
