#include "sound/player.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include "server/clock.h"
#include "server/config.h"
#include "server/children.h"
#include "server/log.h"
#include "server/send.h"
#include "server/message.h"
#include "server/startup.h"
#include "sound/audio_clients.h"
#include "sound/block_shaper.h"
#include "sound/fd_passing.h"
#include "sound/sound_constants.h"

volatile sig_atomic_t pause_track;
volatile sig_atomic_t kill_track;
volatile sig_atomic_t fadeout;

PlayerSettings player_settings{true, 0.0f, false, default_pulseaudio_start};

namespace {

constexpr int block_samples = 2 * chunk_size;


// Everything the block loop touches exists before the fork.
BlockShaper shaper;
Message report;

// Listener changes are recorded by the handler and applied between blocks,
// so the table never changes under a hand-off.
constexpr int request_ring_size = 64;
volatile sig_atomic_t requests[request_ring_size];
volatile sig_atomic_t requests_written;
int requests_applied;

void on_signal(int sig, siginfo_t* info, void*)
{
    if (sig == listener_signal()) {
        // Only the control process's queued requests carry a listener.
        if (info->si_code != SI_QUEUE) return;
        requests[requests_written % request_ring_size] = info->si_value.sival_int;
        requests_written = requests_written + 1;
        return;
    }
    if (sig == pause_signal()) sig = SIGUSR2;
    if (sig == skip_signal()) sig = SIGUSR1;
    switch (sig) {
    case SIGUSR2:
        pause_track = !pause_track;
        break;
    case SIGUSR1:
        if (pause_track) {
            pause_track = 0;
            kill_track = 1;
        } else {
            fadeout = 1;
        }
        break;
    case SIGINT:
        break;  // an interrupt from a terminal does not end the music
    }
}

void apply_listener_requests()
{
    while (requests_applied != requests_written) {
        int value = requests[requests_applied % request_ring_size];
        ++requests_applied;
        if (value <= 0) {
            player_remove_audio_client(-value);
            continue;
        }
        int fd = recv_fd(fd_sock[1]);
        if (fd == 0) {  // 0 marks a free entry; move it out of the way
            fd = fcntl(0, F_DUPFD, 1);
            close(0);
        }
        if (fd > 0) player_add_audio_client(fd, value);
    }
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

struct TrackSettings {
    float comp;
    char restart_command[256];
    pa_usec_t handover;  // report the end this long before the stream runs dry; 0 = drain first
};

TrackSettings read_settings()
{
    TrackSettings s{player_settings.comp_ratio, {}, default_handover_ms * 1000};
    snprintf(s.restart_command, sizeof s.restart_command, "%s", player_settings.restart_command);
    if (!player_settings.from_config) return s;
    if (!player_settings.comp_override)
        s.comp = static_cast<float>(atof(get_cfg_item("COMP_RATIO", 0)));
    snprintf(s.restart_command, sizeof s.restart_command, "%s",
             cfg_or("PULSEAUDIO_START", default_pulseaudio_start));
    const char* handover = get_cfg_item("HANDOVER_MS", 0);
    if (*handover) s.handover = static_cast<pa_usec_t>(atol(handover)) * 1000;
    return s;
}

[[noreturn]] void report_and_exit(int code, const TrackSlot& slot)
{
    clear_message(report, code);
    report.p2 = slot.album_no;
    report.p3 = slot.track_no;
    send_msg(report, play_sock[0]);
    _exit(0);
}

pa_simple* open_stream(const TrackSettings& settings, const TrackSlot& slot)
{
    static const pa_sample_spec sample_format{PA_SAMPLE_S16LE, 44100, 2};
    // The library's thread must leave the transport signals to this one,
    // whose pause waits for them.
    sigset_t signals = control_signals(), old;
    pthread_sigmask(SIG_BLOCK, &signals, &old);
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "mevrasound", PA_STREAM_PLAYBACK, nullptr,
                                      "playback", &sample_format, nullptr, nullptr, &error);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (stream) return stream;
    mevralog("pa_simple_new() failed: %s - restarting", pa_strerror(error));
    if (system(settings.restart_command) == -1)
        mevralog("Cannot run %s - %s", settings.restart_command, strerror(errno));
    sleep(2);
    report_and_exit(PULSE_ERROR, slot);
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

// A pause waits for the next handled signal.  The signals are held off
// between the test and the wait, so a resume cannot slip in between.
void wait_while_paused()
{
    // Not paused: the usual case costs no system call.  A pause that
    // arrives just after this test is seen before the next block.
    if (!pause_track) return;
    sigset_t signals = control_signals(), old;
    pthread_sigmask(SIG_BLOCK, &signals, &old);
    if (pause_track) sigsuspend(&old);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The next track's player needs some time to start and open its stream.
// Draining this stream first would leave that time as silence between the
// tracks, so the end is reported once what is still buffered in the sound
// server has fallen to about that time; the drain follows.  A sound server
// whose latency never falls that low is not waited for beyond its floor.
void wait_for_handover(pa_simple* stream, pa_usec_t handover)
{
    int error = 0;
    pa_usec_t latency = pa_simple_get_latency(stream, &error);
    if (latency == static_cast<pa_usec_t>(-1)) return;
    long deadline = monotonic_ms() + static_cast<long>(latency / 1000) + 200;
    pa_usec_t lowest = latency;
    long lowest_at = monotonic_ms();
    while (latency > handover) {
        long now = monotonic_ms();
        if (now >= deadline) return;
        if (latency < lowest) {
            lowest = latency;
            lowest_at = now;
        } else if (now - lowest_at > 50) {
            return;  // the floor: it falls no further
        }
        pa_usec_t left = latency - handover;
        usleep(static_cast<useconds_t>(left > 4000 ? (left > 100000 ? 50000 : left / 2) : 1000));
        latency = pa_simple_get_latency(stream, &error);
        if (latency == static_cast<pa_usec_t>(-1)) return;
    }
}

[[noreturn]] void run_player(TrackSlot& slot)
{
    change_proc_name(prog_desc, "Player");
    signal(SIGPIPE, SIG_IGN);
    install_handlers();
    release_steering(control_signals());
    TrackSettings settings = read_settings();
    shaper.begin_track(slot.scale, settings.comp, slot.pseudo_stereo);
    bound_inherited_audio_clients();

    pa_simple* stream = open_stream(settings, slot);
    pause_track = 0;
    kill_track = 0;
    int fd = fileno(slot.file);
    lseek(fd, slot.start, SEEK_SET);

    int64_t offset = slot.start;
    int error = 0;
    // Only music that runs to its end hands over early; a skip, a stop
    // while paused and a track with nothing to play drain first.
    bool played_to_end = false, wrote = false;
    for (int n; (n = read_block(fd)) > 0;) {
        wait_while_paused();
        if (kill_track) break;
        apply_listener_requests();
        int j = shaper.split(read_buf, n);
        offset += 2 * (2 * j);
        if (offset >= slot.end) {
            played_to_end = true;
            break;
        }
        shaper.shape(j);
        if (!shaper.fade_continues(fadeout)) break;
        size_t bytes = static_cast<size_t>(2 * j) * sizeof(int16_t);
        if (bytes == 0) continue;
        if (pa_simple_write(stream, shaper.out, bytes, &error) < 0) {
            mevralog("pa_simple_write() failed: %s\n", pa_strerror(error));
            _exit(1);
        }
        wrote = true;
        client_audio(shaper.out, static_cast<int>(bytes));
    }
    if (!kill_track && !fadeout && wrote) played_to_end = true;  // the file ended first
    fclose(slot.file);
    bool early = played_to_end && wrote && settings.handover > 0;
    if (early) {
        wait_for_handover(stream, settings.handover);
        clear_message(report, TRACK_PLAYED);
        report.p2 = slot.album_no;
        report.p3 = slot.track_no;
        send_msg(report, play_sock[0]);
    }
    if (pa_simple_drain(stream, &error) < 0) {
        fprintf(stderr, "pa_simple_drain() failed: %s\n", pa_strerror(error));
        _exit(1);
    }
    pa_simple_free(stream);
    if (early) _exit(0);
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
