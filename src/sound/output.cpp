#include "sound/output.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/atomic_file.h"
#include "server/children.h"
#include "server/config.h"
#include "server/log.h"
#include "server/startup.h"
#include "sound/audio_clients.h"
#include "sound/fd_passing.h"
#include "sound/output_link.h"
#include "sound/output_ring.h"
#include "sound/player.h"
#include "sound/sound_constants.h"

int32_t output_pid;
int32_t volume_level = 100;
bool output_paused;

namespace {

constexpr int rate = 44100;
// A track's end is told this long before it is heard: the time the next
// player has to start and send its first block, on a busy machine too.
constexpr long default_lead_ms = 200;
// The least the output holds ahead of the stream, whatever the lead.
constexpr int64_t least_ahead = rate / 5;
constexpr float part_fade_step = 0.96f;  // per block of chunk_size frames

struct OutputSettings {
    int64_t lead_frames;   // a track's end is told this long before it is heard
    int latency_ms;        // what the stream holds, against a busy machine
    char restart_command[256];
};

// The sound server asks for more each time this much has been played, and
// mixes no further ahead: a pause is heard within it.
constexpr int request_ms = 10;

OutputSettings settings;
OutputRing ring;

pa_mainloop* loop;
pa_mainloop_api* api;
pa_context* context;
pa_stream* stream;
bool stream_ready;
bool ran_dry;  // the stream has played everything written to it
bool corked;
bool reconnect_due;
bool restart_due;        // the sound server did not answer: start it, wait, try again
pa_time_event* retry_timer;
bool restarted;          // the retry follows a start of the sound server
pa_io_event* data_event;
pa_time_event* tick;
int signal_pipe[2];

int64_t written;  // frames written to streams since the output began

// Tracks whose end has left the queue and whose players still wait to hear
// that it is near.
struct Handover {
    int32_t serial;
    int64_t at;  // the value of written once its last frame was written
};
constexpr int max_handovers = 32;
Handover handovers[max_handovers];
int handover_count;

// The fade of a skip, frame by frame.
struct Fade {
    bool pending;     // asked for before the track's first frame came
    int32_t serial;   // 0 = none
    double gain, step, floor;
} fade;

// Widening: the left channel is delayed across blocks and across tracks.
int16_t delay_line[l_delay];
int delay_at;
bool last_widened;

// The listeners' block, filled frame by frame as the stream is played, with
// the fade it was played with (not the room's volume).
int16_t listener_block[2 * chunk_size];
int listener_frames;
int32_t listener_serial;  // the track of the block
int64_t listened;         // frames of the stream handed to the listeners

constexpr int64_t write_frames_max = 8192;
int16_t write_buf[2 * write_frames_max];

// What the stream holds, as it was before the fade and the volume, with the
// track each frame belongs to and the fade it was given: a skip or a new
// volume is heard at once, the part of the stream not yet heard written
// again.
constexpr int64_t history_frames = rate / 2;
int16_t history[2 * history_frames];
int32_t history_serial[history_frames];
double history_fade[history_frames];
int16_t rewrite_buf[2 * history_frames];
int64_t stream_written;  // frames written to this stream

OutputSettings read_settings()
{
    long lead_ms = player_settings.handover_ms >= 0 ? player_settings.handover_ms : default_lead_ms;
    OutputSettings s{lead_ms * rate / 1000, 200, {}};
    snprintf(s.restart_command, sizeof s.restart_command, "%s", player_settings.restart_command);
    if (!player_settings.from_config) return s;
    const char* lead = get_cfg_item("HANDOVER_MS", 0);
    if (*lead && player_settings.handover_ms < 0) s.lead_frames = atol(lead) * rate / 1000;
    const char* latency = get_cfg_item("OUTPUT_BUFFER_MS", 0);
    if (*latency && atoi(latency) >= 20 && atoi(latency) <= 400) s.latency_ms = atoi(latency);
    snprintf(s.restart_command, sizeof s.restart_command, "%s",
             cfg_or("PULSEAUDIO_START", default_pulseaudio_start));
    return s;
}

// The fade's factor per frame: the Part of the player's fade by default (4 %
// a block), or one that reaches its floor in FADE_SECONDS.
double fade_step(double floor)
{
    double seconds = 0;
    if (player_settings.from_config) seconds = atof(get_cfg_item("FADE_SECONDS", 0));
    if (seconds > 0 && floor > 0 && floor < 1) return std::pow(floor, 1.0 / (seconds * rate));
    return std::pow(static_cast<double>(part_fade_step), 1.0 / chunk_size);
}

// The output outlives the log file it inherited (the nightly archive opens
// a new one): each of its lines goes to the file that has the name now.
void refresh_log()
{
    if (!logfile) return;  // a tool: standard error
    if (FILE* now = fopen("mevra.log", "ae")) {
        fclose(logfile);
        logfile = now;
    }
}

void reply(int kind, int32_t serial)
{
    OutputPacket p{};
    p.kind = kind;
    p.serial = serial;
    send(out_sock[1], &p, output_packet_header, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Frames written and not yet heard.
int64_t queued_in_stream()
{
    if (!stream || !stream_ready || ran_dry) return 0;
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &usec, &negative) < 0) return settings.latency_ms * rate / 1000;
    if (negative) return 0;
    return static_cast<int64_t>(usec * rate / 1000000);
}

void tell_handovers(int64_t queued)
{
    for (int k = 0; k < ring.segments(); ++k) {
        OutputSegment& s = ring.segment(k);
        if (!s.ended || s.handed_over) continue;
        if (ring.frames_through(k) + queued <= settings.lead_frames) {
            reply(OUT_HANDOVER, s.serial);
            s.handed_over = true;
        }
    }
    int kept = 0;
    for (int i = 0; i < handover_count; ++i) {
        Handover h = handovers[i];
        if (h.at - written + queued <= settings.lead_frames)
            reply(OUT_HANDOVER, h.serial);
        else
            handovers[kept++] = h;
    }
    handover_count = kept;
}

void flush_listener_block()
{
    if (listener_frames == 0) return;
    client_audio(listener_block, listener_frames * bytes_per_frame);
    listener_frames = 0;
}

// The first segment is done with: its frames are all written or dropped.
void leave_first_segment()
{
    OutputSegment& s = ring.segment(0);
    if (!s.handed_over && handover_count < max_handovers) handovers[handover_count++] = Handover{s.serial, written};
    if (fade.serial == s.serial) fade.serial = 0;
    ring.pop_first();
}

void stop_first_segment()
{
    OutputSegment& s = ring.segment(0);
    ring.drop_first_frames();
    // What the delay line still holds of the left channel goes with it.
    memset(delay_line, 0, sizeof delay_line);
    if (!s.stopped && !s.ended) reply(OUT_STOP, s.serial);
    s.stopped = true;
    if (fade.serial == s.serial) fade.serial = 0;
}

// Once the queue holds the rest of a fade, the track's player is told to
// stop, so that the next track is there when the fade ends.
void stop_fading_track_early()
{
    if (fade.serial == 0 || ring.segments() != 1) return;
    OutputSegment& s = ring.segment(0);
    if (s.serial != fade.serial || s.stopped || s.ended) return;
    int64_t rest = 0;
    for (double g = fade.gain; g >= fade.floor && rest <= s.frames; g *= fade.step) ++rest;
    if (rest > s.frames) return;
    ring.drop_tail(s.frames - rest);
    s.stopped = true;
    reply(OUT_STOP, s.serial);
}

int16_t scaled(int16_t x, double g) { return static_cast<int16_t>(static_cast<int32_t>(x * g)); }

int16_t at_volume(int16_t x) { return volume_level == 100 ? x : static_cast<int16_t>(x * volume_level / 100); }

// Up to n frames from the queue into out, shaped for the room; the number
// made.
int64_t make_frames(int16_t* out, int64_t n)
{
    int64_t made = 0;
    while (made < n && ring.segments() > 0) {
        OutputSegment& s = ring.segment(0);
        if (s.frames == 0) {
            if (!s.ended) break;  // its player sends more
            leave_first_segment();
            continue;
        }
        if (fade.pending && fade.serial == 0 && !s.stopped) {
            fade = Fade{false, s.serial, 1.0, fade_step(s.fade_floor), s.fade_floor};
        }
        if (fade.serial == s.serial && fade.gain < fade.floor) {
            stop_first_segment();  // faded out in what the stream held
            continue;
        }
        if (s.widened && !last_widened) memset(delay_line, 0, sizeof delay_line);
        last_widened = s.widened;
        const int16_t* in;
        int64_t got = ring.peek(in, n - made);
        bool fading = fade.serial == s.serial;
        int64_t i = 0;
        for (; i < got; ++i) {
            int16_t l = in[2 * i], r = in[2 * i + 1];
            if (s.widened) {
                int16_t delayed = delay_line[delay_at];
                delay_line[delay_at] = l;
                delay_at = (delay_at + 1) % l_delay;
                l = delayed;
            }
            int64_t h = (stream_written + made + i) % history_frames;
            history[2 * h] = l;
            history[2 * h + 1] = r;
            history_serial[h] = s.serial;
            history_fade[h] = 1.0;
            if (fading) {
                history_fade[h] = fade.gain;
                l = scaled(l, fade.gain);
                r = scaled(r, fade.gain);
                fade.gain *= fade.step;
            }
            out[2 * (made + i)] = at_volume(l);
            out[2 * (made + i) + 1] = at_volume(r);
            if (fading && fade.gain < fade.floor) {
                ++i;
                break;
            }
        }
        ring.consume(i);
        made += i;
        if (fading && fade.gain < fade.floor) stop_first_segment();
    }
    return made;
}

void connection_lost();

// Hands the listeners what has been played since the last time, block by
// block, a track's last block short.
void feed_listeners(int64_t queued)
{
    if (!stream || !stream_ready) return;
    int64_t played = ran_dry ? stream_written : stream_written - queued;
    listened = std::max(listened, stream_written - history_frames + 1);
    for (; listened < played; ++listened) {
        int64_t h = listened % history_frames;
        if (history_serial[h] != listener_serial) flush_listener_block();
        listener_serial = history_serial[h];
        double g = history_fade[h];
        listener_block[2 * listener_frames] = scaled(history[2 * h], g);
        listener_block[2 * listener_frames + 1] = scaled(history[2 * h + 1], g);
        if (++listener_frames == chunk_size) flush_listener_block();
    }
    if (ran_dry) flush_listener_block();
}

void feed()
{
    if (!stream || !stream_ready) return;
    for (;;) {
        size_t writable = pa_stream_writable_size(stream);
        if (writable == static_cast<size_t>(-1)) return;
        int64_t want = std::min<int64_t>(static_cast<int64_t>(writable / bytes_per_frame), write_frames_max);
        if (want <= 0) return;
        int64_t n = make_frames(write_buf, want);
        if (n == 0) return;
        if (pa_stream_write(stream, write_buf, static_cast<size_t>(n) * bytes_per_frame, nullptr, 0,
                            PA_SEEK_RELATIVE) < 0) {
            connection_lost();
            return;
        }
        written += n;
        stream_written += n;
        ran_dry = false;
    }
}

// The queue is kept about as long as the lead: what a player has sent it is
// heard within that time, so a track's end is told as soon as it comes.
bool wants_packets() { return ring.room() >= chunk_size && ring.fill() < std::max(settings.lead_frames, least_ahead); }

void read_packets()
{
    static OutputPacket p;
    while (wants_packets() && receive_output_packet(out_sock[1], p, 0)) {
        if (p.kind != OUT_BLOCK && p.kind != OUT_END) continue;
        int k = ring.find(p.serial);
        if (k < 0 && p.kind == OUT_END) {
            // Nothing of it is queued: its end may be near already.
            bool known = false;
            for (int i = 0; i < handover_count; ++i) known |= handovers[i].serial == p.serial;
            if (known) continue;
        }
        if (k >= 0 && ring.segment(k).stopped) {
            if (p.kind == OUT_END) ring.segment(k).ended = true;
            continue;
        }
        ring.add(p);
    }
}

void update_data_event()
{
    if (data_event) api->io_enable(data_event, wants_packets() ? PA_IO_EVENT_INPUT : PA_IO_EVENT_NULL);
}

// Writes again what the stream holds and has not played, from the frame
// at from on, with the fade and the volume as they are now.  A fade of the
// track heard (new_fade) begins with that frame.
void rewrite_stream(int64_t from, bool new_fade)
{
    from = std::max<int64_t>({from, stream_written - history_frames + 1, 0});
    int64_t n = stream_written - from;
    if (n <= 0) return;
    double gain = fade.gain;
    bool fading = false;
    for (int64_t x = from; x < stream_written; ++x) {
        int64_t h = x % history_frames;
        int16_t l = history[2 * h], r = history[2 * h + 1];
        if (new_fade && history_serial[h] == fade.serial) {
            fading = true;
            history_fade[h] = gain;
            gain = gain < fade.floor ? 0 : gain * fade.step;
        }
        double g = history_fade[h];
        rewrite_buf[2 * (x - from)] = at_volume(scaled(l, g));
        rewrite_buf[2 * (x - from) + 1] = at_volume(scaled(r, g));
    }
    if (fading) fade.gain = gain;
    if (pa_stream_write(stream, rewrite_buf, static_cast<size_t>(n) * bytes_per_frame, nullptr, from * bytes_per_frame,
                        PA_SEEK_ABSOLUTE) < 0)
        connection_lost();
}

// A change to be heard at once: the fade that starts (serial 0: none) and
// the volume, applied once the sound server has said how far it has read.
Fade fade_asked;
bool rewrite_asked;
// The sound server may take a little more between its answer and the
// rewrite's arrival.
constexpr int64_t rewrite_margin = rate * request_ms / 1000;

void start_fade_asked()
{
    if (fade_asked.serial != 0) fade = fade_asked;
    fade_asked.serial = 0;
}

void timing_known(pa_stream* s, int success, void*)
{
    if (s != stream || !rewrite_asked) return;
    rewrite_asked = false;
    bool new_fade = fade_asked.serial != 0;
    start_fade_asked();
    const pa_timing_info* t = success ? pa_stream_get_timing_info(s) : nullptr;
    if (!t || t->read_index_corrupt || ran_dry) return;
    rewrite_stream(t->read_index / bytes_per_frame + rewrite_margin, new_fade);
}

void ask_rewrite()
{
    if (!stream || !stream_ready || ran_dry || corked) {
        start_fade_asked();  // nothing held to write again
        return;
    }
    rewrite_asked = true;
    if (pa_operation* o = pa_stream_update_timing_info(stream, timing_known, nullptr))
        pa_operation_unref(o);
    else
        connection_lost();
}

// The track heard now: the oldest frame the stream holds not yet played,
// else the first in the queue.
int32_t serial_heard()
{
    if (stream && stream_ready && !ran_dry && stream_written > 0) {
        int64_t x = std::max<int64_t>(stream_written - queued_in_stream(), stream_written - history_frames + 1);
        if (x < stream_written) return history_serial[std::max<int64_t>(x, 0) % history_frames];
    }
    return ring.segments() > 0 ? ring.segment(0).serial : 0;
}

void skip()
{
    while (ring.segments() > 0 && ring.segment(0).frames == 0 && ring.segment(0).ended) leave_first_segment();
    int32_t heard = serial_heard();
    int k = ring.find(heard);
    // The track heard may be fading already (a skip before this one), or
    // ending: this skip is for the track after it.
    if (heard == 0 || heard == fade.serial || heard == fade_asked.serial || k < 0 || ring.segment(k).stopped || ring.segment(k).ended) {
        fade.pending = true;  // for the next track whose frames come
        return;
    }
    OutputSegment& s = ring.segment(k);
    if (corked) {
        // Paused: no fade; the rest of it goes, what the stream holds too,
        // and the music goes on with the next track.
        fade = Fade{false, s.serial, 0.0, 0.0, 1.0};
        if (stream && stream_ready && !ran_dry) {
            rewrite_stream(stream_written - queued_in_stream(), true);
            pa_operation_unref(pa_stream_cork(stream, 0, nullptr, nullptr));
        }
        corked = false;
        return;
    }
    if (rewrite_asked && fade_asked.serial != 0) return;  // asked already
    fade_asked = Fade{false, s.serial, 1.0, fade_step(s.fade_floor), s.fade_floor};
    ask_rewrite();
}

void toggle_pause()
{
    corked = !corked;
    if (stream && stream_ready) pa_operation_unref(pa_stream_cork(stream, corked ? 1 : 0, nullptr, nullptr));
}

void add_listener(int key)
{
    int fd = recv_fd(fd_sock[1]);
    if (fd == 0) {
        fd = fcntl(0, F_DUPFD, 1);
        close(0);
    }
    if (fd > 0) player_add_audio_client(fd, key);
}

void serve_signals()
{
    int rec[2];
    while (read(signal_pipe[0], rec, sizeof rec) == static_cast<ssize_t>(sizeof rec)) {
        int sig = rec[0], value = rec[1];
        if (sig == listener_signal()) {
            if (value > 0)
                add_listener(value);
            else
                player_remove_audio_client(-value);
        } else if (sig == pause_signal() || sig == SIGUSR2) {
            toggle_pause();
        } else if (sig == skip_signal() || sig == SIGUSR1) {
            skip();
        } else if (sig == volume_signal()) {
            volume_level = std::clamp(value, 0, 100);
            ask_rewrite();
        }
    }
}

void on_signal(int sig, siginfo_t* info, void*)
{
    int saved = errno;
    // Only queued signals carry a listener or a volume.
    if ((sig == listener_signal() || sig == volume_signal()) && info->si_code != SI_QUEUE) return;
    int rec[2] = {sig, info->si_value.sival_int};
    if (write(signal_pipe[1], rec, sizeof rec) < 0) {
    }
    errno = saved;
}

sigset_t steering_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGUSR1, SIGUSR2, listener_signal(), pause_signal(), skip_signal(), volume_signal()})
        sigaddset(&set, sig);
    return set;
}

void install_handlers()
{
    struct sigaction sa{};
    sa.sa_sigaction = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    for (int sig : {SIGUSR1, SIGUSR2, listener_signal(), pause_signal(), skip_signal(), volume_signal()}) {
        if (sigaction(sig, &sa, nullptr) != 0) {
            mevralog("mevrasound - sigaction error - signal %d errno=%d", sig, errno);
            _exit(1);
        }
    }
    signal(SIGINT, SIG_IGN);  // an interrupt from a terminal does not end the music
    signal(SIGPIPE, SIG_IGN);
}

// Everything but what the output works with: a connection the control
// process has closed must not stay open here.
void close_other_descriptors()
{
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd == out_sock[1] || fd == fd_sock[1] || fd == signal_pipe[0] || fd == signal_pipe[1]) continue;
        if (logfile && fd == fileno(logfile)) continue;
        bool listener = false;
        for (const AudioClientSlot& slot : audio_clients) listener |= slot.fd == fd;
        if (!listener) close(fd);
    }
}

void stream_state(pa_stream* s, void*)
{
    switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
        stream_ready = true;
        feed();
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        if (s == stream) connection_lost();
        break;
    default: break;
    }
}

void stream_wants(pa_stream*, size_t, void*) { feed(); }
void stream_ran_dry(pa_stream*, void*) { ran_dry = true; }

void open_stream()
{
    flush_listener_block();
    stream_written = listened = 0;
    rewrite_asked = false;
    start_fade_asked();
    static const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 2};
    stream = pa_stream_new(context, "playback", &spec, nullptr);
    if (!stream) {
        connection_lost();
        return;
    }
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(settings.latency_ms) * 1000, &spec));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    pa_stream_set_state_callback(stream, stream_state, nullptr);
    pa_stream_set_write_callback(stream, stream_wants, nullptr);
    pa_stream_set_underflow_callback(stream, stream_ran_dry, nullptr);
    attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(request_ms * 1000, &spec));
    // Early requests: the sink mixes only a request ahead, while the stream
    // holds a long buffer against a busy machine.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_EARLY_REQUESTS | PA_STREAM_INTERPOLATE_TIMING |
                                                PA_STREAM_AUTO_TIMING_UPDATE |
                                                (corked ? PA_STREAM_START_CORKED : 0));
    if (pa_stream_connect_playback(stream, nullptr, &attr, flags, nullptr, nullptr) < 0) connection_lost();
}

void context_state(pa_context* c, void*)
{
    if (c != context) return;
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
        open_stream();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        connection_lost();
        break;
    default: break;
    }
}

void connect_server()
{
    context = pa_context_new(api, "mevrasound");
    if (!context) {
        restart_due = true;
        return;
    }
    pa_context_set_state_callback(context, context_state, nullptr);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) connection_lost();
}

// The stream or the sound server failed: what the stream held is lost, the
// queue is kept for the next stream.
void connection_lost()
{
    if (reconnect_due || restart_due) return;
    int error = context ? pa_context_errno(context) : PA_ERR_CONNECTIONREFUSED;
    refresh_log();
    if (stream_ready) {
        mevralog("pa_simple_write() failed: %s\n", pa_strerror(error));
        reconnect_due = true;
    } else {
        mevralog("pa_simple_new() failed: %s - restarting", pa_strerror(error));
        restart_due = true;
    }
    stream_ready = false;
}

void drop_connection()
{
    if (stream) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }
    if (context) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }
    stream_ready = false;
}

// No sound server answered: the player of the track that waits to be heard
// is told, and reports PULSE_ERROR, as a player that could not open its
// stream does; the DJ starts it again.
void give_up_queue()
{
    while (ring.segments() > 0) {
        OutputSegment& s = ring.segment(0);
        ring.drop_first_frames();
        if (!s.ended) {
            if (!s.stopped) reply(OUT_NO_SERVER, s.serial);
            s.stopped = true;
            break;
        }
        leave_first_segment();
    }
}

void retry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void*)
{
    if (restarted) give_up_queue();
    restarted = false;
    connect_server();
}

void on_data(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void*) {}
void on_signal_pipe(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void*) {}

void arm_tick(pa_mainloop_api* a, pa_time_event* e)
{
    struct timeval tv;
    pa_timeval_add(pa_gettimeofday(&tv), 20 * 1000);  // the stream wakes the output more often while it plays
    a->time_restart(e, &tv);
}

void on_tick(pa_mainloop_api* a, pa_time_event* e, const struct timeval*, void*) { arm_tick(a, e); }

// After every wake-up: the signals, the players' packets, the stream, the
// players waiting for their end, and the connection.
void after_wakeup()
{
    serve_signals();
    read_packets();
    stop_fading_track_early();
    feed();
    read_packets();
    update_data_event();
    // What has been heard goes to the listeners before a player is told
    // its track has been: one reading of the stream for both.
    int64_t queued = queued_in_stream();
    feed_listeners(queued);
    tell_handovers(queued);
    serve_audio_clients();
    if (reconnect_due || restart_due) {
        bool restart = restart_due;
        reconnect_due = restart_due = false;
        drop_connection();
        struct timeval tv;
        pa_gettimeofday(&tv);
        if (restart) {
            if (system(settings.restart_command) == -1 && (refresh_log(), true))
                mevralog("Cannot run %s - %s", settings.restart_command, strerror(errno));
            pa_timeval_add(&tv, 2 * 1000 * 1000);
            restarted = true;
        }
        if (retry_timer) api->time_free(retry_timer);
        retry_timer = api->time_new(api, &tv, retry, nullptr);
    }
}

[[noreturn]] void run_output(pid_t parent)
{
    // Nothing plays on without the server, and no test leaves one behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    change_proc_name(prog_desc, "Output");
    corked = output_paused;  // an output started again during a pause keeps it
    if (pipe2(signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) _exit(1);
    install_handlers();
    close_other_descriptors();
    release_steering(steering_signals());
    settings = read_settings();
    bound_inherited_audio_clients();
    loop = pa_mainloop_new();
    api = pa_mainloop_get_api(loop);
    data_event = api->io_new(api, out_sock[1], PA_IO_EVENT_INPUT, on_data, nullptr);
    api->io_new(api, signal_pipe[0], PA_IO_EVENT_INPUT, on_signal_pipe, nullptr);
    struct timeval tv;
    pa_gettimeofday(&tv);
    tick = api->time_new(api, &tv, on_tick, nullptr);
    connect_server();
    for (;;) {
        if (pa_mainloop_iterate(loop, 1, nullptr) < 0 && errno != EINTR) _exit(1);
        after_wakeup();
    }
}

}  // namespace

int start_output()
{
    if (output_pid > 0) return output_pid;
    current_volume();
    pid_t parent = getpid();
    pid_t pid = fork_steered_child(steering_signals(), ChildKeeps::audio_clients);
    if (pid < 0) {
        mevralog("Output fork failed - %s", strerror(errno));
        return -1;
    }
    if (pid == 0) run_output(parent);
    watch_child(pid);
    output_pid = pid;
    return pid;
}

namespace {

constexpr const char* volume_file = "volume";
bool volume_read;

}  // namespace

int32_t current_volume()
{
    if (volume_read) return volume_level;
    volume_read = true;
    if (FILE* f = fopen(volume_file, "re")) {
        int v = 0;
        if (fscanf(f, "%d", &v) == 1 && v >= 0 && v <= 100) volume_level = v;
        fclose(f);
    }
    return volume_level;
}

bool set_volume(int32_t level)
{
    current_volume();
    volume_level = std::clamp(level, 0, 100);
    signal_output(volume_signal(), volume_level);
    char text[16];
    int n = snprintf(text, sizeof text, "%d\n", volume_level);
    if (write_file_atomically(volume_file, text, static_cast<size_t>(n), 0644) == WriteResult::ok) return true;
    mevralog("Cannot write %s - %s", volume_file, strerror(errno));
    return false;
}

void signal_output(int sig, int value)
{
    if (output_pid <= 0) return;
    sigval v;
    v.sival_int = value;
    sigqueue(output_pid, sig, v);
}
