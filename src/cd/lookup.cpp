#include "cd/lookup.h"

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "cd/cd_info.h"
#include "cd/drive.h"
#include "cd/freedb.h"
#include "cd/identify.h"
#include "cd/lookup_codes.h"
#include "cd/match_file.h"
#include "cd/musicbrainz.h"
#include "cd/supervisor.h"
#include "server/atomic_file.h"
#include "server/children.h"
#include "server/log.h"
#include "server/service.h"
#include "server/startup.h"

namespace {

constexpr const char* result_file = "Local/lookup.result";
// The child's own bound over both sources, past theirs (MusicBrainz with
// its covers 40 s, the CDDB server 30 s): it ends it whatever hangs.
constexpr unsigned child_seconds = 80;

int lookup_pid;

// The table of contents as the drive gives it now; false when it cannot be
// read or is another disc's than the one identified.
bool read_toc(DiscToc& toc)
{
    int fd = drive_open(cd_rom);
    if (fd < 0) return false;
    int last = 0;
    bool ok = drive_last_track(fd, last) && last >= 1 && last <= MAX_DISC_TRACKS;
    toc.tracks = last;
    for (int i = 1; ok && i <= last; ++i)
        ok = drive_track_start(fd, i, toc.lba[i - 1]) && drive_track_is_data(fd, i, toc.data[i - 1]);
    ok = ok && drive_track_start(fd, LEADOUT_TRACK, toc.lba[last]);
    close(fd);
    return ok && disc_times(toc).disc_id == cd_info.disc_id;
}

void clear_old_matches()
{
    char name[64];
    for (int n = 1; n <= 99; ++n) {
        match_file_name(name, sizeof name, n);
        unlink(name);
        match_cover_name(name, sizeof name, n);
        unlink(name);
    }
}

[[noreturn]] void run_lookup()
{
    signal(SIGALRM, SIG_DFL);
    alarm(child_seconds);
    change_proc_name(prog_desc, "Lookup");
    if (c_sock > 0) close(c_sock);
    close_client_connections();
    clear_old_matches();

    int mb = 0;
    if (musicbrainz_wanted()) {
        static DiscToc toc;
        if (read_toc(toc))
            mb = musicbrainz(toc, cd_info.disc_id, 1);
        else
            mevralog("MusicBrainz not asked: the disc's table of contents cannot be read");
    }
    int cddb = freedb(cd_info, mb > 0 ? mb + 1 : 1);
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", combined_result(mb, cddb));
    write_file_atomically(result_file, text, static_cast<size_t>(n), 0666);
    _exit(0);
}

int read_result()
{
    int result = LOOKUP_LOST;
    FILE* f = fopen(result_file, "r");
    if (!f || fscanf(f, "%d", &result) != 1 || result < LOOKUP_LOST || result > 99) {
        mevralog("CD lookup ended without its result");
        result = LOOKUP_LOST;
    }
    if (f) fclose(f);
    return result;
}

}  // namespace

int combined_result(int musicbrainz_result, int cddb_result)
{
    int matches = (musicbrainz_result > 0 ? musicbrainz_result : 0) + (cddb_result > 0 ? cddb_result : 0);
    if (matches > 0) return matches;
    if (musicbrainz_result < 0) return musicbrainz_result;
    return cddb_result < 0 ? cddb_result : 0;
}

bool start_lookup()
{
    cancel_lookup();
    unlink(result_file);
    pid_t pid = fork_child();
    if (pid < 0) {
        mevralog("CD lookup Fork failed");
        return false;
    }
    if (pid == 0) run_lookup();
    watch_child(pid);
    lookup_pid = pid;
    return true;
}

bool lookup_ended(int pid)
{
    if (pid <= 0 || pid != lookup_pid) return false;
    lookup_pid = 0;
    int result = read_result();
    // A client may have named the disc while it was looked up; its answer
    // stands.
    if (cd_info.disc_ready && cd_info.album_no == 0 && cd_info.ident_code == EXOCD) {
        cd_info.ident_p3 = LOOKUP_RESULT_BASE + result;
        report_identification();
    }
    return true;
}

void cancel_lookup()
{
    if (lookup_pid <= 0) return;
    kill(lookup_pid, SIGKILL);
    // Waited for, so that it writes no match of the next disc's lookup.
    waitpid(lookup_pid, nullptr, 0);
    lookup_pid = 0;
}

int lookup_child() { return lookup_pid; }
