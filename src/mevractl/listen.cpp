// listen: the server's audio stream played through the local sound server.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <iostream>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include "mevractl/verbs.h"
#include "server/clock.h"

namespace {

volatile sig_atomic_t interrupted = 0;
void on_interrupt(int) { interrupted = 1; }

constexpr int bytes_per_second = 44100 * 4;  // the stream's format: 44.1 kHz, 16-bit, stereo

class Playback {
public:
    Playback(const std::string& device, int buffer_ms)
    {
        pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 2};
        // The stream arrives as fast as the server plays it; a buffer of
        // buffer_ms before playing starts rides out that much delay on the
        // network, and room for twice that takes a burst after one.
        pa_buffer_attr attr{};
        uint32_t prebuf = static_cast<uint32_t>(static_cast<long>(bytes_per_second) * buffer_ms / 1000) & ~3u;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = 2 * prebuf;
        attr.prebuf = prebuf;
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        int error = 0;
        stream_ = pa_simple_new(nullptr, "mevractl", PA_STREAM_PLAYBACK,
                                device.empty() ? nullptr : device.c_str(), "Mevra stream", &spec,
                                nullptr, &attr, &error);
        if (!stream_) throw Failure(EXIT_REFUSED, std::string("cannot play through the sound server: ") +
                                                      pa_strerror(error));
    }
    ~Playback()
    {
        if (stream_) pa_simple_free(stream_);
    }
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;
    void write(const char* data, size_t n)
    {
        int error = 0;
        if (pa_simple_write(stream_, data, n, &error) < 0)
            throw Failure(EXIT_REFUSED, std::string("the sound server stopped playing: ") + pa_strerror(error));
    }
    void drain()
    {
        int error = 0;
        pa_simple_drain(stream_, &error);
    }

private:
    pa_simple* stream_ = nullptr;
};

bool is_audio_block(const Message& m) { return m.code == AUDIO && m.length > 0; }

void listen(Context& ctx, const std::string& device, int buffer_ms, long max_seconds)
{
    Connection& c = ctx.server();
    Playback out(device, buffer_ms);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    auto msg = new_message();
    // Blocks may already come before the acknowledgement: the player
    // starts streaming as soon as it learns of the new listener.
    if (!c.send(AUDIO, 0, 0, 0)) ctx.no_answer("AUDIO");
    long played = 0;
    bool acknowledged = false;
    // Broadcasts may come meanwhile: the acknowledgement has the whole
    // time bound, not each message.
    long ack_deadline = monotonic_ms() + ctx.settings.timeout_ms;
    if (!ctx.want_json() && isatty(STDERR_FILENO))
        std::cerr << "listening to " << ctx.address() << " (Ctrl-C stops)\n";
    long limit = max_seconds > 0 ? max_seconds * bytes_per_second : -1;
    while (!interrupted && (limit < 0 || played < limit)) {
        switch (c.read(*msg, acknowledged ? 250 : static_cast<int>(std::max(ack_deadline - monotonic_ms(), 0L)))) {
        case Connection::Read::timeout:
            if (!acknowledged) ctx.no_answer("AUDIO");
            continue;
        case Connection::Read::closed:
            throw Failure(EXIT_NO_SERVER, "the server at " + ctx.address() + " closed the connection");
        case Connection::Read::message: break;
        }
        if (msg->code != AUDIO) continue;
        if (!acknowledged) {
            acknowledged = true;
            // Scripts learn that the stream is theirs from now on.
            if (ctx.want_json())
                std::cout << json{{"listening", ctx.address()}}.dump() << std::endl;
        }
        if (!is_audio_block(*msg)) continue;
        out.write(msg->text, msg->length);
        played += msg->length;
    }
    // Unregistered, the server stops sending; blocks already on their way
    // are read and dropped up to the acknowledgement.
    if (c.send(AUDIO, 0, 1, 0)) {
        long deadline = monotonic_ms() + ctx.settings.timeout_ms;
        for (;;) {
            int left = static_cast<int>(std::max(deadline - monotonic_ms(), 0L));
            if (c.read(*msg, left) != Connection::Read::message) break;
            if (msg->code == AUDIO && !is_audio_block(*msg) && msg->p2 == 1) break;
        }
    }
    if (!interrupted) out.drain();
    if (ctx.want_json())
        std::cout << json{{"seconds", static_cast<double>(played) / bytes_per_second}}.dump() << std::endl;
}

}  // namespace

void add_listen_verb(Verbs& verbs)
{
    Context& ctx = verbs.ctx();
    static std::string device;
    static int buffer_ms = 1000;
    static long seconds = 0;
    auto* l = verbs.add("listen",
                        "hear what the server plays, through the local sound server, until Ctrl-C "
                        "(--json: a line when the stream starts, one with the seconds heard at the end)",
                        "mevractl listen --buffer 2000", [&] { listen(ctx, device, buffer_ms, seconds); });
    l->add_option("--device", device, "the PulseAudio sink to play to (default: the default sink)");
    l->add_option("--buffer", buffer_ms, "milliseconds buffered before playing starts (default 1000)")
        ->check(CLI::Range(100, 20000));
    l->add_option("--seconds", seconds, "stop after this many seconds of music")->check(CLI::NonNegativeNumber);
}
