#include "cast/feed.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>

#include "cast/audio_format.h"
#include "client/request.h"
#include "server/clock.h"

namespace {

// How long the server's stream may pause before silence stands in for it:
// longer than any gap between two of its blocks while it plays.
constexpr long quiet_after_ms = 300;
constexpr long silence_block_ms = 100;

}  // namespace

Feed::Feed(const CastSettings& settings, std::vector<Output*> outputs)
    : settings_(settings), outputs_(std::move(outputs)),
      watch_(settings.server,
             [this](const TrackInfo& info, bool) {
                 for (Output* o : outputs_) o->queue().push_track(info);
             }),
      msg_(new_message())
{
}

bool Feed::ensure_audio()
{
    if (audio_.is_open()) return true;
    long now = monotonic_ms();
    if (now < next_audio_attempt_ms_) return false;
    next_audio_attempt_ms_ = now + 1000;
    if (!audio_.open(settings_.server.host, settings_.server.port, 2000)) return false;
    // The blocks may come before the acknowledgement: the player streams to
    // a new listener as soon as it learns of it.
    if (!audio_.send(AUDIO, 0, 0, 0)) {
        audio_.close();
        return false;
    }
    fprintf(stderr, "mevra-cast: listening to the server at %s\n", settings_.server.text().c_str());
    return true;
}

void Feed::to_outputs(const int16_t* pcm, int frames)
{
    for (Output* o : outputs_)
        if (o->queue().push_audio(pcm, frames))
            fprintf(stderr, "mevra-cast: %s: fell %d ms behind, its backlog dropped\n", o->name().c_str(),
                    settings_.max_behind_ms);
}

void Feed::audio_readable(bool socket_ready)
{
    // A wait of 1 ms at most: the socket is readable, or a message is
    // buffered whole (read() gives up at once on a timeout of 0).
    while (audio_.is_open() && (socket_ready || audio_.message_buffered())) {
        socket_ready = false;
        Connection::Read r = audio_.read(*msg_, 1);
        if (r == Connection::Read::timeout) return;
        if (r == Connection::Read::closed) {
            audio_.close();
            fprintf(stderr, "mevra-cast: the server's audio stream ended\n");
            return;
        }
        // The acknowledgement has no text; a block is whole frames.
        if (msg_->code != AUDIO || msg_->length < cast_bytes_per_frame) continue;
        to_outputs(reinterpret_cast<const int16_t*>(msg_->text),
                   static_cast<int>(msg_->length / cast_bytes_per_frame));
        last_audio_ms_ = monotonic_ms();
    }
}

void Feed::fill_silence(long now)
{
    if (now - last_audio_ms_ < quiet_after_ms) {
        silence_due_ms_ = now;
        return;
    }
    static const std::vector<int16_t> silence(cast_rate * silence_block_ms / 1000 * 2, 0);
    while (silence_due_ms_ <= now) {
        to_outputs(silence.data(), static_cast<int>(silence.size() / 2));
        silence_due_ms_ += silence_block_ms;
    }
}

void Feed::run(const std::atomic<bool>& stop)
{
    last_audio_ms_ = monotonic_ms() - quiet_after_ms;
    silence_due_ms_ = monotonic_ms();
    while (!stop) {
        ensure_audio();
        watch_.ensure_connected();
        pollfd fds[2];
        nfds_t n = 0;
        int audio_index = audio_.is_open() ? static_cast<int>(n++) : -1;
        if (audio_index >= 0) fds[audio_index] = {audio_.fd(), POLLIN, 0};
        int watch_index = watch_.fd() >= 0 ? static_cast<int>(n++) : -1;
        if (watch_index >= 0) fds[watch_index] = {watch_.fd(), POLLIN, 0};
        int ready = poll(fds, n, static_cast<int>(silence_block_ms / 2));
        if (ready < 0 && errno != EINTR) break;
        if (audio_index >= 0) audio_readable(ready > 0 && fds[audio_index].revents != 0);
        if (watch_index >= 0) watch_.readable(ready > 0 && fds[watch_index].revents != 0);
        fill_silence(monotonic_ms());
    }
}
