#include "control/control.h"

#include <initializer_list>

#include "catalogue/album.h"
#include "catalogue/links.h"
#include "catalogue/requests.h"
#include "cd/cd_control.h"
#include "cd/cd_info.h"
#include "cd/retrieval.h"
#include "control/dispatch.h"
#include "dj/dj_control.h"
#include "dj/picker.h"
#include "dj/track_slot.h"
#include "playlists/chain.h"
#include "playlists/modes.h"
#include "playlists/progression.h"
#include "server/atomic_file.h"
#include "server/clock.h"
#include "server/log.h"
#include "server/startup.h"
#include "sound/audio_clients.h"
#include "sound/output_link.h"

namespace {

void enter_initial_state()
{
    console_fd = 0;
    reset_track_slots();
    cd_info = CdInfo{};
    selection_playlist[0] = '\0';
    if (master) {
        mevralog("Started Master %s", version_text);
        if (start_flag) {
            auto_dj_state = DJ_RUNNING;
            cd_on_go();
            mevralog("Mevra Running");
            process_playlist();
        }
    } else {
        mevralog("Started Local %s", version_text);
        // Starts nothing by itself, since run_scheduling_step also requires master.
        auto_dj_state = DJ_RUNNING;
    }
}

// Everything tied to a client connection ends with it.
void client_gone(int fd)
{
    if (master) release_temporary_albums(fd);
    audio_client_gone(fd);
    history_reader_gone(fd);
}

// How soon after its last restart an ended CD supervisor is left for GO to
// start: one that ends as soon as it starts would otherwise be forked again
// and again.
constexpr long supervisor_restart_pause_ms = 10000;
long supervisor_restarted_ms = -supervisor_restart_pause_ms;

void child_ended(int pid)
{
    bool supervisor = pid > 0 && pid == cd_pid;
    if (!dj_child_ended(pid)) cd_child_ended(pid);
    if (!supervisor || cd_pid > 0) return;
    // The drive is watched again at once: otherwise no disc is seen until
    // a client sends GO.
    long now = monotonic_ms();
    if (now - supervisor_restarted_ms < supervisor_restart_pause_ms) return;
    supervisor_restarted_ms = now;
    cd_on_go();
}

// Temporary files of writes that a kill cut short; a Local leaves the
// directories it shares with its Master to the Master.
void clear_interrupted_writes()
{
    if (master)
        for (const char* dir : {"Data", PLAYLIST_DIR, LINKS_DIR}) remove_interrupted_writes(dir);
    remove_interrupted_writes("Local");
}

}  // namespace

void start_control()
{
    // The players' link to the output: the sound's own socket pair, beside
    // the ground's.
    open_output_link();
    read_archive_hour();
    clear_interrupted_writes();
    if (cd_rom[0] == '/') start_cd();
    load_catalogue();
    check_artists();
    enter_initial_state();
    read_playlist(QUEUE_NAME);
}

const LoopHooks control_hooks{process_message, client_gone, kill_cd_children, child_ended, end_service};
