#include "sound/player.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "server/config.h"
#include "server/children.h"
#include "server/log.h"
#include "server/send.h"
#include "server/message.h"
#include "server/startup.h"
#include "sound/audio_clients.h"
#include "sound/block_shaper.h"
#include "sound/output.h"
#include "sound/output_link.h"
#include "sound/sound_constants.h"

volatile sig_atomic_t pause_track;
volatile sig_atomic_t kill_track;
volatile sig_atomic_t fadeout;

PlayerSettings player_settings{true, 0.0f, false, default_pulseaudio_start};

namespace {

constexpr int block_samples = 2 * chunk_size;
constexpr double fade_floor = 0.03;
// How long a player waits for the output to answer its end before it says
// it again (an output started anew knows nothing of it).
constexpr int end_repeat_ms = 1000;

// Everything the block loop touches exists before the fork.
BlockShaper shaper;
OutputPacket packet;
OutputPacket answer;
Message report;

// The transport signals belong to the output, which holds what is heard; a
// player that is given one (a person's kill, a tool) passes it on.
void on_signal(int sig, siginfo_t* info, void*)
{
    if (sig == listener_signal() || sig == SIGINT) return;
    if (sig == pause_signal() || sig == SIGUSR2) {
        pause_track = !pause_track;
        sig = pause_signal();
    } else {
        if (pause_track)
            kill_track = 1;
        else
            fadeout = 1;
        sig = skip_signal();
    }
    if (output_pid > 0) sigqueue(output_pid, sig, info->si_value);
}

sigset_t control_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, listener_signal());
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    sigaddset(&set, pause_signal());
    sigaddset(&set, skip_signal());
    return set;
}

void install_handlers()
{
    const struct {
        int sig;
        const char* name;
    } handled[] = {{SIGINT, "SIGINT"},
                   {SIGUSR1, "SIGUSR1"},
                   {SIGUSR2, "SIGUSR2"},
                   {listener_signal(), "SIGRTMIN"},
                   {pause_signal(), "SIGRTMIN+1"},
                   {skip_signal(), "SIGRTMIN+2"}};
    struct sigaction sa{};
    sa.sa_sigaction = on_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART: a transport command must not break a read or a write.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    for (const auto& h : handled) {
        if (sigaction(h.sig, &sa, nullptr) != 0) {
            mevralog("mevrasound - sigaction error - %s errno=%d", h.name, errno);
            _exit(1);
        }
    }
}

float read_comp()
{
    if (!player_settings.from_config || player_settings.comp_override) return player_settings.comp_ratio;
    return static_cast<float>(atof(get_cfg_item("COMP_RATIO", 0)));
}

// Reads up to one block of samples; 0 at the end of the file.
int read_block(int fd)
{
    char* dst = reinterpret_cast<char*>(read_buf);
    size_t want = block_samples * sizeof(int16_t);
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, dst + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<int>(got / sizeof(int16_t));
}

// The track's first audible frame.  The analysis' start lies just after it;
// an album whose tracks run into one another would lose a frame at each
// change of track.
int64_t music_start(const TrackSlot& slot)
{
    return slot.start > wav_header_size ? slot.start - bytes_per_frame : slot.start;
}

// The byte after the frame that holds the track's last audible sample: the
// music is played up to it, the last partial block too.
int64_t music_end(const TrackSlot& slot)
{
    if (slot.end < wav_header_size) return 0;
    return wav_header_size + ((slot.end - wav_header_size) / bytes_per_frame + 1) * bytes_per_frame;
}

[[noreturn]] void report_and_exit(int code, const TrackSlot& slot)
{
    clear_message(report, code);
    report.p2 = slot.album_no;
    report.p3 = slot.track_no;
    send_msg(report, play_sock[0]);
    _exit(0);
}

// An answer of the output for this player: the end of its music, or no
// sound server (the DJ starts the player again).
bool answered(int kind, const TrackSlot& slot)
{
    if (answer.serial != packet.serial) return false;
    if (answer.kind == OUT_NO_SERVER) report_and_exit(PULSE_ERROR, slot);
    return answer.kind == kind;
}

// True when the output has told this player to send no more.
bool told_to_stop(const TrackSlot& slot)
{
    while (receive_output_packet(out_sock[0], answer, 0))
        if (answered(OUT_STOP, slot)) return true;
    return false;
}

void send_end()
{
    packet.kind = OUT_END;
    packet.frames = 0;
    if (!send_output_packet(out_sock[0], packet)) _exit(1);
}

// Waits until the output says the track's end is near enough to be heard.
void await_handover(const TrackSlot& slot)
{
    for (;;) {
        if (!receive_output_packet(out_sock[0], answer, end_repeat_ms)) {
            send_end();
            continue;
        }
        if (answered(OUT_HANDOVER, slot)) return;
    }
}

[[noreturn]] void run_player(TrackSlot& slot)
{
    change_proc_name(prog_desc, "Player");
    signal(SIGPIPE, SIG_IGN);
    install_handlers();
    release_steering(control_signals());
    close(out_sock[1]);
    float comp = read_comp();
    shaper.begin_track(slot.scale, comp, slot.pseudo_stereo);
    shaper.delay_left = false;  // the output widens, so that the delay runs on into the next track
    packet.serial = static_cast<int32_t>(getpid());
    packet.album_no = slot.album_no;
    packet.track_no = slot.track_no;
    packet.widened = slot.pseudo_stereo != 0;
    packet.fade_floor = static_cast<float>(fade_floor / (shaper.comp * shaper.gain));

    int fd = fileno(slot.file);
    int64_t offset = music_start(slot), stop = music_end(slot);
    lseek(fd, offset, SEEK_SET);
    for (int n; offset < stop && (n = read_block(fd)) > 0;) {
        int j = shaper.split(read_buf, n);
        int64_t left = (stop - offset) / bytes_per_frame;
        if (j > left) j = static_cast<int>(left);
        offset += static_cast<int64_t>(j) * bytes_per_frame;
        if (j == 0) break;
        shaper.shape(j);
        packet.kind = OUT_BLOCK;
        packet.frames = j;
        memcpy(packet.samples, shaper.out, static_cast<size_t>(j) * bytes_per_frame);
        if (!send_output_packet(out_sock[0], packet)) _exit(1);
        if (told_to_stop(slot)) break;
    }
    fclose(slot.file);
    send_end();
    await_handover(slot);
    report_and_exit(TRACK_PLAYED, slot);
}

}  // namespace

int play_track(TrackSlot& slot)
{
    pid_t pid = fork_steered_child(control_signals(), ChildKeeps::audio_clients);
    if (pid < 0) {
        mevralog("Player fork failed - %s", strerror(errno));
        return -1;
    }
    if (pid == 0) run_player(slot);
    watch_child(pid);
    play_pid = pid;
    return pid;
}
