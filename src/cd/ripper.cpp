#include "cd/ripper.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "catalogue/album.h"
#include "cd/cd_control.h"
#include "cd/cd_info.h"
#include "cd/disc_id.h"
#include "cd/drive.h"
#include "cd/retrieval.h"
#include "cd/supervisor.h"
#include "dj/track_slot.h"
#include "playlists/chain.h"
#include "playlists/playlist_control.h"
#include "server/children.h"
#include "server/clock.h"
#include "server/config.h"
#include "server/log.h"
#include "server/send.h"
#include "server/service.h"
#include "server/startup.h"

int32_t rip_pid;
int32_t para_pid;

namespace {

// CANCEL's signal to a ripper.
sigset_t cancel_signal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    return set;
}

constexpr int64_t frame_bytes = 2352;    // one frame of 1/75 s: 588 stereo 16-bit samples
constexpr int64_t header_allowance = 1024;  // a WAV header, with room for extra chunks
constexpr long cancel_wait_ms = 2000;

// The ripper whose RIP_DONE is still owed, even after CD_EMPTY has let go of
// rip_pid; 0 when none is.
int32_t report_owed;

Message notice;
Message plist_request;

// The bytes of audio the table of contents gives track t: from its start to
// the next track's (or the lead-out); 0 when the table cannot be read.
int64_t track_bytes(int t)
{
    int fd = control_drive();
    int last;
    int64_t start, end;
    if (!drive_last_track(fd, last) || t < 1 || t > last) return 0;
    if (!drive_track_start(fd, t, start)) return 0;
    if (!drive_track_start(fd, t == last ? LEADOUT_TRACK : t + 1, end)) return 0;
    return end > start ? (end - start) * frame_bytes : 0;
}

// The cdparanoia process: the door locked, the time limit set, then the
// program itself.  It dies with the ripper, so that a cancelled or killed
// rip leaves nothing reading the disc.
[[noreturn]] void run_paranoia(const char* program, pid_t ripper)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != ripper) _exit(1);
    if (!drive_lock_door(cd_drive, true))
        mevralog("Rip process failed to lock CD drive door - %s", strerror(errno));
    signal(SIGUSR1, SIG_DFL);
    signal(SIGALRM, SIG_DFL);
    alarm(static_cast<unsigned>(2 * cd_info.rip_seconds));

    char track[16], out[64];
    snprintf(track, sizeof track, "%d", retrieve_track.track_no);
    track_file_name(retrieve_track.album_no, retrieve_track.track_no, out, sizeof out);
    // An empty PARANOIA setting adds no argument: an empty one would be read
    // as the track span.
    const char* argv[6];
    int n = 0;
    argv[n++] = "Mevra Paranoia";
    argv[n++] = "-q";
    if (paranoia[0]) argv[n++] = paranoia;
    argv[n++] = track;
    argv[n++] = out;
    argv[n] = nullptr;
    execv(program, const_cast<char* const*>(argv));
    mevralog("Ripper: Exec failed - %s", strerror(errno));
    _exit(1);
}

[[noreturn]] void run_ripper(const char* program)
{
    // SIGUSR1 from CANCEL ends the ripper; one sent before this point has
    // waited, blocked, for its default action to be back.
    signal(SIGUSR1, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    release_steering(cancel_signal());
    change_proc_name(prog_desc, "Ripper");
    close_client_connections();
    pid_t me = getpid();
    para_pid = fork_child();
    if (para_pid < 0) {
        mevralog("Paranoia Fork failed - %s", strerror(errno));
        _exit(1);
    }
    if (para_pid == 0) run_paranoia(program, me);

    time_t started = time(nullptr);
    int status = 0;
    pid_t w;
    do {
        w = waitpid(para_pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    clear_message(notice, RIP_DONE);
    if (w < 0 || WIFSIGNALED(status)) {
        kill(para_pid, SIGKILL);
        waitpid(para_pid, nullptr, 0);
        notice.p2 = 1;
        notice.p3 = 0;
        sleep(1);
    } else {
        notice.p2 = 0;
        notice.p3 = time(nullptr) - started;
    }
    send_msg(notice, rip_sock[0]);
    _exit(0);
}

// The playlist handler's own request on the queue, without a sender to answer.
void queue_request(int code, int album_no, int track_no)
{
    clear_message(plist_request, code);
    plist_request.origin = 0;
    plist_request.p2 = album_no;
    plist_request.p3 = track_no;
    set_text(plist_request, QUEUE_NAME);
    RetrievalHold hold;
    playlist_control(plist_request);
}

// A track of a temporary album that could not be ripped is not its
// album's any more.
void forget_temporary_track(int a, int t)
{
    if (a < FIRST_TEMPORARY) return;
    album[a].entries[t].play_count = 0;
    album[a].entries[t].online = 0;
}

void rip_failed(const Message& msg, int a, int t)
{
    char media[64];
    track_file_name(a, t, media, sizeof media);
    AlbumEntry& e = album[a].entries[t];
    if (msg.p3 <= 1) {
        mevralog("Bad track:%04d/%02d", a, t);
    } else {
        mevralog("Timeout:  %04d/%02d", a, t);
        unlink(media);
    }
    clear_message(notice, RET_FAILED);
    notice.p2 = a;
    notice.p3 = t;
    send_msg(notice, DEST_CONSOLE);
    if (!master) {
        // The Master holds the queue and counted on this rip (the Local's
        // CD_LOADED told it so): only it can let the track go.
        send_msg(notice, DEST_MASTER);
        skip_until_dequeued(a, t);
    }
    forget_temporary_track(a, t);
    // What a failed rip leaves behind is not the track, and nothing plays
    // a track that is not online.
    if (!e.online) unlink(media);
    retrieve_track.album_no = NO_TRACK_ALBUM;
    retrieve_track.retrieving = 0;
    queue_request(PLIST_DELETE, a, t);
}

void rip_succeeded(Message& msg, int a, int t)
{
    mark_ripped(a, t, true);
    AlbumEntry& e = album[a].entries[t];
    float ratio = static_cast<float>(duration_seconds(e.duration)) / static_cast<float>(msg.p3);
    mevralog("Rip Done: %04d/%02d %3lds Ratio: %2.2f", a, t, static_cast<long>(msg.p3), ratio);
    msg.code = RET_DONE;
    msg.p2 = a;
    msg.p3 = t;
    send_msg(msg, master ? DEST_CLIENTS : DEST_MASTER);
    write_album(a);
    queue_request(PLIST_UPDATE, a, t);
}

// The ripped tracks of catalogue album n, as online_tracks counts them.
int catalogue_online(int n)
{
    if (n < FIRST_CATALOGUE || n > LAST_CATALOGUE || !album[n].in_use) return 0;
    int online = 0;
    for (int t = 1; t <= album[n].track_count && t < MAX_ENTRIES; ++t) online += album[n].entries[t].online ? 1 : 0;
    return online;
}

}  // namespace

void mark_ripped(int a, int t, bool reread)
{
    int before = catalogue_online(a);
    if (reread) read_album(a);
    album[a].entries[t].online = 1;
    online_tracks += catalogue_online(a) - before;
}

void rip_track()
{
    if (rip_pid != 0) return;
    const char* program = cfg_or("CDPARANOIA", default_cdparanoia);
    const char* reason = nullptr;
    struct stat st;
    if (!cd_info.disc_ready)
        reason = "Cannot rip tracks: no CD drive present";
    else if (stat(program, &st) != 0 || !(st.st_mode & S_IXUSR))
        reason = "Cannot execute \"cdparanoia\": is it installed?";
    if (reason) {
        clear_message(notice, ALERT);
        notice.p2 = 1;
        set_text(notice, reason);
        send_msg(notice, DEST_CLIENTS);
        return;
    }
    int a = retrieve_track.album_no, t = retrieve_track.track_no;
    cd_info.rip_bytes = track_bytes(t);
    static char program_path[256];
    snprintf(program_path, sizeof program_path, "%s", program);
    pid_t pid = fork_steered_child(cancel_signal());
    if (pid < 0) {
        mevralog("Ripper Fork failed - %s", strerror(errno));
        return;
    }
    if (pid == 0) run_ripper(program_path);
    watch_child(pid);
    rip_pid = pid;
    report_owed = pid;
    const AlbumEntry& e = album[a].entries[t];
    mevralog("Ripping:  %04d/%02d %-16.16s - %-16.16s [%s]", a, t, e.artist, e.title, e.duration);
}

bool rip_file_complete(int album_no, int track_no)
{
    char media[64];
    track_file_name(album_no, track_no, media, sizeof media);
    struct stat st;
    if (stat(media, &st) != 0) {
        mevralog("Rip left no file %s - %s", media, strerror(errno));
        return false;
    }
    int64_t size = st.st_size, expected = cd_info.rip_bytes;
    bool whole = expected > 0 ? size >= expected && size <= expected + header_allowance
                              : size > header_allowance;
    if (!whole)
        mevralog("Rip left %s with %ld bytes, %ld expected", media, static_cast<long>(size),
                 static_cast<long>(expected));
    return whole;
}

void end_retrieval(int a, bool eject_when_done)
{
    retrieve_track.retrieving = 0;
    int b = check_retrieves(a);
    if (master) {
        if (b == NO_TRACK_ALBUM) {
            clear_message(notice, RET_FINAL);
            notice.p2 = a;
            notice.p3 = retrieve_track.track_no;
            send_msg(notice, DEST_CLIENTS);
            retrieve_track.album_no = NO_TRACK_ALBUM;
        }
    } else {
        clear_message(notice, PLIST_READ);
        notice.p2 = 1;
        set_text(notice, QUEUE_NAME);
        send_msg(notice, DEST_MASTER);
    }
    check_retrieves(NO_TRACK_ALBUM);
    if (eject_when_done && cd_info.disc_ready && retrieve_track.retrieving == 0) {
        eject_cd();
        // A track of another disc chosen while this one was still in the
        // drive is asked for now that the drive is empty.
        if (retrieve_track.album_no != NO_TRACK_ALBUM) {
            clear_message(notice, RET_REQ);
            notice.p2 = retrieve_track.album_no;
            notice.p3 = retrieve_track.track_no;
            send_msg(notice, DEST_CLIENTS);
        }
    }
}

void local_rip_failed(Message& msg)
{
    int64_t a = msg.p2, t = msg.p3;
    if (!chain_track_valid(a, t) || t < 1) return;
    if (album[a].in_use && album[a].entries[t].online) return;  // ripped after all, elsewhere
    send_msg(msg, DEST_CONSOLE);
    bool held = retrieve_track.album_no == a && retrieve_track.track_no == t;
    bool local_running = rip_pid == 0 && retrieve_track.retrieving == 1;
    if (held || local_running) {
        retrieve_track.album_no = NO_TRACK_ALBUM;
        retrieve_track.retrieving = 0;
    }
    forget_temporary_track(static_cast<int>(a), static_cast<int>(t));
    queue_request(PLIST_DELETE, static_cast<int>(a), static_cast<int>(t));
    if (held || local_running) end_retrieval(static_cast<int>(a), false);
}

void rip_done(Message& msg)
{
    rip_pid = 0;
    report_owed = 0;
    int a = retrieve_track.album_no, t = retrieve_track.track_no;
    if (a != FAILED && a != NO_TRACK_ALBUM && chain_track_valid(a, t)) {
        bool bad = msg.p2 == 1 || msg.p3 <= 1;
        if (!bad && !rip_file_complete(a, t)) {
            bad = true;
            msg.p3 = 0;  // a bad track, not a time-out
        }
        if (bad)
            rip_failed(msg, a, t);
        else
            rip_succeeded(msg, a, t);
    }
    end_retrieval(a, true);
}

bool ripper_ended(int pid)
{
    if (pid == 0 || pid != report_owed) return false;
    // A report sent just before the end is served first.
    serve_waiting_messages(rip_sock[1]);
    if (report_owed != pid) return true;
    mevralog("Ripper %d ended without its report", pid);
    static Message lost;
    clear_message(lost, RIP_DONE);
    lost.origin = rip_sock[1];
    lost.p2 = 1;
    rip_done(lost);
    return true;
}

void stop_ripper()
{
    if (rip_pid == 0) return;
    kill(rip_pid, SIGUSR1);
    // One that does not end within the bound is killed outright.
    long deadline = monotonic_ms() + cancel_wait_ms;
    while (waitpid(rip_pid, nullptr, WNOHANG) == 0) {
        if (monotonic_ms() >= deadline) {
            kill(rip_pid, SIGKILL);
            waitpid(rip_pid, nullptr, 0);
            break;
        }
        usleep(10000);
    }
    rip_pid = 0;
    report_owed = 0;
}

void kill_ripper()
{
    if (rip_pid > 0) kill(rip_pid, SIGKILL);
    if (report_owed > 0 && report_owed != rip_pid) kill(report_owed, SIGKILL);
}
