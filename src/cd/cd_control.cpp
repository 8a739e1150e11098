#include "cd/cd_control.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>

#include "catalogue/album.h"
#include "cd/cd_info.h"
#include "cd/drive.h"
#include "cd/identify.h"
#include "cd/lookup.h"
#include "cd/retrieval.h"
#include "cd/ripper.h"
#include "cd/supervisor.h"
#include "cd/writer.h"
#include "dj/dj_control.h"
#include "dj/track_slot.h"
#include "playlists/chain.h"
#include "playlists/playlist_control.h"
#include "server/log.h"
#include "server/send.h"
#include "server/service.h"
#include "server/startup.h"

namespace {

// The reports of the CD children come on their own socket pairs; the same
// codes from a network connection are not theirs and change nothing.
bool from(const Message& msg, int fd) { return fd > 0 && msg.origin == fd; }
bool from_master(const Message& msg) { return !master && msg.origin == master_sock; }

void ask_master_for_queue()
{
    static Message m;
    clear_message(m, PLIST_READ);
    m.p2 = 1;
    set_text(m, QUEUE_NAME);
    send_msg(m, DEST_MASTER);
}

void cd_empty(Message& msg)
{
    cd_info.disc_ready = 0;
    cd_info.writer_fd = 0;
    send_msg(msg, DEST_CLIENTS);
    // The lookup of a disc that has gone would report it after its going.
    cancel_lookup();
    // A ripper still running ends when its cdparanoia does, and reports.
    rip_pid = 0;
}

void cd_ready(Message& msg)
{
    cd_info.disc_id = strtoll(msg.text, nullptr, 16);
    cd_info.album_no = static_cast<int32_t>(msg.p3);
    cd_info.track_count = static_cast<int32_t>(msg.p2);
    cd_info.disc_ready = 1;
    read_album(static_cast<int>(msg.p3));
    identify_cd();
}

void cancel(Message& msg)
{
    acknowledge(msg);
    TrackSlot& r = retrieve_track;
    if (r.album_no != NO_TRACK_ALBUM) {
        stop_ripper();
        int a = r.album_no, t = r.track_no;
        mevralog("Cancel:   %04d/%02d", a, t);
        // Closed before the queue hears of it, which would announce the
        // cancel a second time.
        r.album_no = NO_TRACK_ALBUM;
        r.retrieving = 0;
        if (master) {
            static Message m;
            clear_message(m, CANCELLED);
            m.p2 = a;
            m.p3 = t;
            send_msg(m, DEST_CLIENTS);
            m.code = PLIST_DELETE;
            set_text(m, QUEUE_NAME);
            RetrievalHold hold;
            playlist_control(m);
        }
    }
    if (!master) ask_master_for_queue();
    check_retrieves(NO_TRACK_ALBUM);
    if (cd_info.disc_ready == 1) eject_cd();
}

// A Local has ripped a track for the Master into the shared Media.
void local_rip_done(Message& msg)
{
    int64_t a = msg.p2, t = msg.p3;
    if (!chain_track_valid(a, t) || t < 1) return;
    // Only a track whose audio file is there is taken as ripped.
    char media[64];
    track_file_name(static_cast<int>(a), static_cast<int>(t), media, sizeof media);
    struct stat st;
    if (stat(media, &st) != 0) {
        mevralog("RET_DONE for %04d/%02d without its audio file", static_cast<int>(a),
                 static_cast<int>(t));
        return;
    }
    mark_ripped(static_cast<int>(a), static_cast<int>(t), false);
    write_album(static_cast<int>(a));
    // The Local's rip ends the retrieval the Master holds for it, as its own
    // would, so that the next wanted track is asked for.
    if (retrieve_track.album_no == a && retrieve_track.track_no == t) {
        end_retrieval(static_cast<int>(a), false);
    } else if (rip_pid == 0 && retrieve_track.retrieving == 1) {
        // A rip of the Local's own choosing, which its CD_LOADED marked as
        // running here too: over now, so the Master may ask again.
        retrieve_track.retrieving = 0;
        check_retrieves(NO_TRACK_ALBUM);
    }
}

void final_on_local()
{
    if (cd_info.disc_ready == 1 && retrieve_track.retrieving == 0 && exo_cd == 0 && known_cd == 0) {
        retrieve_track.album_no = NO_TRACK_ALBUM;
        eject_cd();
    }
}

void cd_eject_request(Message& msg)
{
    int64_t n = msg.p2;
    acknowledge(msg);
    // The client gives up the album it took for the disc.
    if (retrieve_track.album_no == NO_TRACK_ALBUM && valid_album(n) && read_album(static_cast<int>(n))) {
        owner(album[n]) = 0;
        write_album(static_cast<int>(n));
    }
    if (cd_info.disc_ready && retrieve_track.retrieving == 0) eject_cd();
    if (retrieve_track.retrieving == 1) {
        check_retrieves(static_cast<int>(n));
    } else {
        exo_cd = 0;
        known_cd = 0;
    }
}

}  // namespace

int control_drive()
{
    if (cd_drive == 0 && cd_present) {
        int fd = drive_open(cd_rom);
        if (fd > 0) cd_drive = fd;
    }
    return cd_drive;
}

void eject_cd()
{
    int fd = control_drive();
    if (!drive_lock_door(fd, false)) mevralog("Failed to unlock CD drive door - %s", strerror(errno));
    if (!drive_eject(fd)) mevralog("Failed to eject CD - %s", strerror(errno));
    cd_info.disc_ready = 0;
}

void start_cd()
{
    cd_present = 1;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, cd_sock) != 0) mevralog("CD socketpair creation failed");
    int fd = drive_open(cd_rom);
    if (fd < 0) {
        mevralog("WARNING - failed to open CD-ROM drive - %s\n", strerror(errno));
        cd_drive = 0;
    } else {
        cd_drive = fd;
        if (!drive_lock_door(fd, false))
            mevralog("Failed to unlock CD drive door - %s", strerror(errno));
    }
    cd_pid = cd_check();
}

void cd_on_go()
{
    if (!cd_present) return;
    if (cd_pid <= 0) cd_pid = cd_check();
    if (master) check_retrieves(NO_TRACK_ALBUM);
}

void cd_control(Message& msg)
{
    bool ack = false;
    switch (msg.code) {
    case CANCEL: cancel(msg); break;
    case CD_EMPTY:
        if (from(msg, cd_sock[1])) cd_empty(msg);
        break;
    case CD_READY:
        if (from(msg, cd_sock[1])) cd_ready(msg);
        break;
    case RIP_DONE:
        if (from(msg, rip_sock[1])) rip_done(msg);
        break;
    case RET_QUEUE:
        queue_retrieval(static_cast<int>(msg.p2), static_cast<int>(msg.p3));
        check_retrieves(NO_TRACK_ALBUM);
        ack = true;
        break;
    case CD_LOADED:
        if (master) send_msg(msg, DEST_CLIENTS);
        if (master || from_master(msg)) retrieve_track.retrieving = 1;
        break;
    case RET_PROG:
        if (master) send_msg(msg, DEST_CLIENTS);
        break;
    case RET_DONE:
        if (master) local_rip_done(msg);
        break;
    case RET_FAILED:
        if (master) local_rip_failed(msg);
        break;
    case RET_FINAL:
        if (master)
            send_msg(msg, DEST_CLIENTS);
        else if (from_master(msg))
            final_on_local();
        break;
    case CD_EJECT: cd_eject_request(msg); break;
    case RET_CHECK:
        acknowledge(msg);
        if (!master) ask_master_for_queue();
        check_retrieves(NO_TRACK_ALBUM);
        break;
    case WRITE_CD:
        if (!write_cd_request(msg)) return;  // refused: no common end
        break;
    case CDW_DONE:
        if (from(msg, cdw_sock[1])) write_cd_done(msg);
        break;
    default:  // RET_REQ on the Master, and the reports that change nothing
        break;
    }
    dj_common_end(msg, ack);
}

void cd_retrieval_request(Message& msg)
{
    // The Master asks only when no retrieval runs anywhere: a Local that
    // rips nothing itself lets go of one it heard of (another server's
    // CD_LOADED), or it would ask for nothing ever again.
    if (from_master(msg) && rip_pid == 0) retrieve_track.retrieving = 0;
    check_retrieves(static_cast<int>(msg.p2));
}

bool cd_child_ended(int pid)
{
    if (pid == cd_pid && pid > 0) {
        cd_pid = 0;
        mevralog("CD Supervisory ended");
        // Reports sent before the end are served first.
        if (cd_sock[1] > 0) serve_waiting_messages(cd_sock[1]);
        if (cdw_sock[1] > 0) serve_waiting_messages(cdw_sock[1]);
        writer_lost();
        return true;
    }
    if (lookup_ended(pid)) return true;
    return ripper_ended(pid);
}

void kill_cd_children()
{
    kill_ripper();
    cancel_lookup();
}
