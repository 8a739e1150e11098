// mevra-play [-c COMP_RATIO] FILE: analyses a track file and plays it through
// the server's player child.  SIGUSR2 pauses and resumes, SIGUSR1 skips with
// the fade; the player's report (TRACK_PLAYED) is printed as it arrives on the
// wire.  The output that plays the track tries the sound server again and
// again, every two seconds, until one answers.
//
// With a mevra.cfg in the working directory the player reads COMP_RATIO and
// PULSEAUDIO_START from it like the server's; -c overrides COMP_RATIO.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "server/startup.h"
#include "sound/analysis.h"
#include "sound/output.h"
#include "sound/player.h"
#include "sound/prepare.h"
#include "sound/sound_tool.h"

namespace {

Message report;
char wire[MESSAGE_HEADER_SIZE + MESSAGE_TEXT_MAX + 1];
volatile sig_atomic_t player_pid;

// Transport signals given to the tool go on to its player.
void relay(int sig)
{
    if (player_pid > 0) {
        sigval v{};
        sigqueue(player_pid, sig, v);
    }
}

// Ending the tool ends the music with it.
void stop(int sig)
{
    if (player_pid > 0) kill(player_pid, SIGKILL);
    if (output_pid > 0) kill(output_pid, SIGKILL);
    signal(sig, SIG_DFL);
    raise(sig);
}

bool prepare(TrackSlot& slot)
{
    slot.state = SLOT_PREPARING;
    if (prepare_track(slot) < 0) return false;
    close(prep_sock[0]);
    TrackAnalysis a;
    if (!await_report(prep_sock[1], report) || !parse_prepared_text(report.text, a)) {
        fprintf(stderr, "mevra-play: the preparer sent no result\n");
        return false;
    }
    slot.start = a.start;
    slot.end = a.end;
    slot.scale = static_cast<float>(a.scale);
    slot.pseudo_stereo = a.pseudo_stereo;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* comp = nullptr;
    for (int opt; (opt = getopt(argc, argv, "c:")) != -1;) {
        if (opt != 'c') {
            fprintf(stderr, "usage: mevra-play [-c COMP_RATIO] FILE\n");
            return 2;
        }
        comp = optarg;
    }
    if (optind + 1 != argc) {
        fprintf(stderr, "usage: mevra-play [-c COMP_RATIO] FILE\n");
        return 2;
    }
    TrackSlot slot;
    if (!tool_setup(argv) || !open_track(argv[optind], slot) || !prepare(slot)) return 1;

    player_settings.from_config = access("mevra.cfg", R_OK) == 0;
    player_settings.comp_override = comp != nullptr;
    player_settings.comp_ratio = comp ? static_cast<float>(atof(comp)) : 0.0f;
    player_settings.handover_ms = 0;  // the report once the last sample has been heard

    signal(SIGUSR1, relay);
    signal(SIGUSR2, relay);
    signal(SIGINT, stop);
    signal(SIGTERM, stop);
    playing_track = slot;
    fseek(playing_track.file, playing_track.start, SEEK_SET);
    if (start_output() < 0) return 1;
    int pid = play_track(playing_track);
    if (pid < 0) return 1;
    player_pid = pid;
    close(play_sock[0]);
    bool reported = await_report(play_sock[1], report);
    kill(output_pid, SIGKILL);
    // Waited for, so that the tool's own figures of use count its children.
    waitpid(output_pid, nullptr, 0);
    waitpid(pid, nullptr, 0);
    if (!reported) {
        fprintf(stderr, "mevra-play: the player ended without a report\n");
        return 1;
    }
    size_t n = encode_message(report, wire);
    printf("%.*s\n", static_cast<int>(n), wire);
    return report.code == TRACK_PLAYED ? 0 : 3;
}
