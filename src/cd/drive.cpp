#include "cd/drive.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The simulated drive: a directory whose file "disc" is the disc in the
// tray.  Its first line is "audio" or "blank"; an audio disc then has one
// line per track with its start in frames (the first usually 150, after the
// lead-in), "data" after it for a data track, and a last line "leadout N".  An eject renames the file to
// "disc.ejected"; "locked" exists while the door is locked.
constexpr const char* disc_file = "disc";
constexpr const char* ejected_file = "disc.ejected";
constexpr const char* lock_file = "locked";
constexpr int lead_in_frames = 150;

bool simulated(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

struct SimulatedDisc {
    enum Kind { absent, unreadable, blank, audio } kind;
    int tracks;
    int64_t start[MAX_DISC_TRACKS];  // frames, lead-in included
    bool data[MAX_DISC_TRACKS];      // a data track ("START data")
    bool has_leadout;
    int64_t leadout;
};

bool parse_frames(const char* line, int64_t& frames)
{
    char* end;
    long long v = strtoll(line, &end, 10);
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    if (end == line || *end != '\0' || v < lead_in_frames) return false;
    frames = v;
    return true;
}

// A track's line: its start, and "data" after it for a data track.
bool parse_track(const char* line, int64_t& frames, bool& data)
{
    char copy[128];
    snprintf(copy, sizeof copy, "%s", line);
    size_t n = strcspn(copy, "\r\n");
    copy[n] = '\0';
    while (n > 0 && (copy[n - 1] == ' ' || copy[n - 1] == '\t')) copy[--n] = '\0';
    data = n > 4 && strcmp(copy + n - 4, "data") == 0 && (copy[n - 5] == ' ' || copy[n - 5] == '\t');
    if (data) copy[n - 4] = '\0';
    return parse_frames(copy, frames);
}

// Reads the disc file.  A file that cannot be parsed is a disc whose table
// of contents cannot be read; one without its lead-out line has tracks but
// no readable lead-out entry.
SimulatedDisc read_disc(int dir)
{
    SimulatedDisc d{};
    int fd = openat(dir, disc_file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        d.kind = errno == ENOENT ? SimulatedDisc::absent : SimulatedDisc::unreadable;
        return d;
    }
    FILE* f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        d.kind = SimulatedDisc::unreadable;
        return d;
    }
    char line[128];
    d.kind = SimulatedDisc::unreadable;
    if (fgets(line, sizeof line, f)) {
        if (strncmp(line, "blank", 5) == 0 && strspn(line + 5, " \t\r\n") == strlen(line + 5)) {
            d.kind = SimulatedDisc::blank;
        } else if (strncmp(line, "audio", 5) == 0 &&
                   strspn(line + 5, " \t\r\n") == strlen(line + 5)) {
            d.kind = SimulatedDisc::audio;
            while (fgets(line, sizeof line, f)) {
                int64_t frames;
                if (d.has_leadout) {
                    if (strspn(line, " \t\r\n") != strlen(line)) d.kind = SimulatedDisc::unreadable;
                    continue;
                }
                if (strncmp(line, "leadout", 7) == 0 && parse_frames(line + 7, frames)) {
                    d.has_leadout = true;
                    d.leadout = frames;
                } else if (bool data; d.tracks < MAX_DISC_TRACKS && parse_track(line, frames, data) &&
                                      (d.tracks == 0 || frames > d.start[d.tracks - 1])) {
                    d.data[d.tracks] = data;
                    d.start[d.tracks++] = frames;
                } else {
                    d.kind = SimulatedDisc::unreadable;
                    break;
                }
            }
            if (d.tracks == 0 || (d.has_leadout && d.leadout <= d.start[d.tracks - 1]))
                d.kind = SimulatedDisc::unreadable;
        }
    }
    fclose(f);
    return d;
}

bool sim_last_track(int dir, int& last)
{
    SimulatedDisc d = read_disc(dir);
    if (d.kind != SimulatedDisc::audio) {
        errno = d.kind == SimulatedDisc::absent ? ENOMEDIUM : EIO;
        return false;
    }
    last = d.tracks;
    return true;
}

bool sim_track_start(int dir, int track, int64_t& lba)
{
    SimulatedDisc d = read_disc(dir);
    errno = EIO;
    if (d.kind != SimulatedDisc::audio) return false;
    if (track == LEADOUT_TRACK) {
        if (!d.has_leadout) return false;
        lba = d.leadout - lead_in_frames;
        return true;
    }
    if (track < 1 || track > d.tracks) return false;
    lba = d.start[track - 1] - lead_in_frames;
    return true;
}

bool sim_track_is_data(int dir, int track, bool& data)
{
    SimulatedDisc d = read_disc(dir);
    errno = EIO;
    if (d.kind != SimulatedDisc::audio || track < 1 || track > d.tracks) return false;
    data = d.data[track - 1];
    return true;
}

int sim_disc_status(int dir)
{
    switch (read_disc(dir).kind) {
    case SimulatedDisc::absent: return DISC_NO_DISC;
    case SimulatedDisc::audio: return DISC_AUDIO;
    default: return DISC_NO_INFO;
    }
}

bool sim_lock_door(int dir, bool locked)
{
    if (!locked) return unlinkat(dir, lock_file, 0) == 0 || errno == ENOENT;
    int fd = openat(dir, lock_file, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool sim_eject(int dir)
{
    if (faccessat(dir, lock_file, F_OK, 0) == 0) {
        errno = EBUSY;  // a drive does not open a locked door
        return false;
    }
    if (renameat(dir, disc_file, dir, ejected_file) == 0) return true;
    // An empty tray opens all the same.
    return errno == ENOENT;
}

}  // namespace

int drive_open(const char* path)
{
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

bool drive_last_track(int fd, int& last)
{
    if (simulated(fd)) return sim_last_track(fd, last);
    cdrom_tochdr hdr{};
    if (ioctl(fd, CDROMREADTOCHDR, &hdr) != 0) return false;
    if (hdr.cdth_trk1 < 1 || hdr.cdth_trk1 > MAX_DISC_TRACKS) {
        errno = EIO;
        return false;
    }
    last = hdr.cdth_trk1;
    return true;
}

bool drive_track_start(int fd, int track, int64_t& lba)
{
    if (simulated(fd)) return sim_track_start(fd, track, lba);
    cdrom_tocentry e{};
    e.cdte_track = static_cast<uint8_t>(track == LEADOUT_TRACK ? CDROM_LEADOUT : track);
    e.cdte_format = CDROM_LBA;
    if (ioctl(fd, CDROMREADTOCENTRY, &e) != 0) return false;
    lba = e.cdte_addr.lba;
    return true;
}

bool drive_track_is_data(int fd, int track, bool& data)
{
    if (simulated(fd)) return sim_track_is_data(fd, track, data);
    cdrom_tocentry e{};
    e.cdte_track = static_cast<uint8_t>(track);
    e.cdte_format = CDROM_LBA;
    if (ioctl(fd, CDROMREADTOCENTRY, &e) != 0) return false;
    data = (e.cdte_ctrl & CDROM_DATA_TRACK) != 0;
    return true;
}

int drive_disc_status(int fd)
{
    if (simulated(fd)) return sim_disc_status(fd);
    return ioctl(fd, CDROM_DISC_STATUS, CDSL_CURRENT);
}

bool drive_lock_door(int fd, bool locked)
{
    if (simulated(fd)) return sim_lock_door(fd, locked);
    return ioctl(fd, CDROM_LOCKDOOR, locked ? 1 : 0) == 0;
}

bool drive_eject(int fd)
{
    if (simulated(fd)) return sim_eject(fd);
    return ioctl(fd, CDROMEJECT, 0) == 0;
}
