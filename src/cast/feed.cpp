/*
 * Drives every output from one loop: each turn sees to the connections, polls the watch and the
 * outputs until the earliest due time, serves the outputs, and every feed_interval_ms takes the
 * stream or stands in for it. Received blocks and silence gather in the same batch_, which
 * to_outputs() hands on and empties. A track change first flushes the audio before it, so outputs
 * get both in order.
 */
#include "cast/feed.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <poll.h>

#include "cast/audio_format.h"
#include "server/clock.h"

namespace {

// How long the server's stream may be quiet before silence stands in for
// it: longer than any wait between two takes of it while it plays.
constexpr long quiet_after_ms = 2 * feed_interval_ms + 100;
constexpr long silence_block_ms = 100;

}  // namespace

Feed::Feed(const CastSettings& settings, std::vector<Output*> outputs)
    : settings_(settings), outputs_(std::move(outputs)),
      watch_(settings.server,
             [this](const TrackInfo& info, bool) {
                 // What played before the change goes first.
                 take_audio();
                 for (Output* o : outputs_) o->track(info);
             })
{
}

bool Feed::ensure_audio()
{
    if (audio_.is_open()) return true;
    long now = monotonic_ms();
    if (now < next_audio_attempt_ms_) return false;
    // Set before the attempt, so that a failed one counts too and the loop does not try on every
    // turn.
    next_audio_attempt_ms_ = now + 1000;
    if (!audio_.open(settings_.server)) return false;
    fprintf(stderr, "mevra-cast: listening to the server at %s\n", settings_.server.text().c_str());
    return true;
}

void Feed::to_outputs()
{
    if (batch_.empty()) return;
    for (size_t i = 0; i < outputs_.size(); ++i) {
        Output* o = outputs_[i];
        // The last output takes the batch itself, the others a copy.
        bool dropped = o->audio(i + 1 == outputs_.size() ? std::move(batch_) : batch_);
        if (dropped)
            fprintf(stderr, "mevra-cast: %s: fell %d ms behind, its backlog dropped\n", o->name().c_str(),
                    settings_.max_behind_ms);
    }
    // A moved-from string has no certain content, so it is emptied before the next append.
    batch_.clear();
}

void Feed::take_audio()
{
    if (!audio_.is_open()) return;
    bool any = false;
    bool open = audio_.drain([&](const int16_t* pcm, int frames) {
        batch_.append(reinterpret_cast<const char*>(pcm), static_cast<size_t>(frames) * cast_bytes_per_frame);
        any = true;
    });
    if (any) last_audio_ms_ = monotonic_ms();
    // Done even when drain() reports the end, so the last blocks before a lost connection still go
    // out.
    to_outputs();
    if (!open) {
        audio_.close();
        fprintf(stderr, "mevra-cast: the server's audio stream ended\n");
    }
}

void Feed::fill_silence(long now)
{
    // While audio is fresh the due time follows the clock. With turns every 200 ms and the last
    // audio at 0, it stands at 400 when silence starts at 600, so the blocks for 400, 500 and 600
    // go out together, then two a turn.
    if (now - last_audio_ms_ < quiet_after_ms) {
        silence_due_ms_ = now;
        return;
    }
    constexpr size_t block_bytes = cast_rate * silence_block_ms / 1000 * cast_bytes_per_frame;
    while (silence_due_ms_ <= now) {
        batch_.append(block_bytes, '\0');
        silence_due_ms_ += silence_block_ms;
    }
    to_outputs();
}

void Feed::run(const std::atomic<bool>& stop)
{
    // Counts as quiet already, so silence flows from the first turn if no audio comes.
    last_audio_ms_ = monotonic_ms() - quiet_after_ms;
    silence_due_ms_ = monotonic_ms();
    long next_take = monotonic_ms();
    while (!stop) {
        ensure_audio();
        watch_.ensure_connected();
        long now = monotonic_ms();
        // The watch, then whatever the outputs wait for.
        std::vector<pollfd>& fds = fds_;
        fds.clear();
        fds.push_back({watch_.fd(), POLLIN, 0});
        long wake = next_take;
        for (Output* o : outputs_) {
            short events = 0;
            int fd = o->wait_fd(events);
            fds.push_back({fd, events, 0});  // a negative descriptor is passed over
            wake = std::min(wake, o->due_ms());
        }
        // Kept from going negative, which poll would take as waiting without limit.
        int ready = poll(fds.data(), fds.size(), static_cast<int>(std::clamp(wake - now, 0L, feed_interval_ms)));
        if (ready < 0 && errno != EINTR) break;
        now = monotonic_ms();
        for (size_t i = 0; i < outputs_.size(); ++i) outputs_[i]->service(ready > 0 ? fds[i + 1].revents : 0, now);
        if (now >= next_take) {
            take_audio();
            fill_silence(now);
            next_take = now + feed_interval_ms;
        }
        if (watch_.fd() >= 0) watch_.readable(ready > 0 && fds[0].revents != 0);
    }
}
