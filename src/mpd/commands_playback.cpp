// Playback through the DJ: GO starts it (or resumes), PAUSE toggles, SKIP
// ends the playing track with a fade, STOP lets it end; playing a queued
// track at once moves it next and skips the one that plays.
#include "client/playlists.h"
#include "client/request.h"
#include "mpd/commands.h"
#include "mpd/hooks.h"

namespace {

void transport(Context& ctx, uint64_t code)
{
    auto reply = new_message();
    if (request(server_of(ctx), code, 0, 0, "", *reply) != Answer::received) {
        ctx.link.failed();
        throw CommandError{ACK_SYSTEM, "the Mevra server did not answer"};
    }
}

// The server tells no one of a pause or of a resume: the gateway asks.
void refresh(Context& ctx)
{
    settle(ctx);
    if (!ctx.link.refresh_mode(ctx.changed)) throw CommandError{ACK_SYSTEM, "the Mevra server did not answer"};
}

void play_entry(Context& ctx, ListEntry e)
{
    const PlayState& p = ctx.library.play();
    if (p.playing && p.track == e) {
        if (p.paused) transport(ctx, PAUSE);
        refresh(ctx);
        return;
    }
    // A paused track that is skipped ends at once, without a fade.
    bool was_playing = p.playing;
    PlayNowResult r = play_now(server_of(ctx), e);
    switch (r.outcome) {
    case PlayNow::next:
    case PlayNow::skipped: break;
    case PlayNow::no_such_track: throw CommandError{ACK_NO_EXIST, "No such song"};
    case PlayNow::not_queued: throw CommandError{ACK_PLAYER_SYNC, "the server would not queue the song"};
    case PlayNow::failed: throw CommandError{ACK_SYSTEM, "the server could not rewrite the queue"};
    case PlayNow::no_answer: ctx.link.failed(); throw CommandError{ACK_SYSTEM, "the Mevra server did not answer"};
    }
    // Nothing played: the DJ starts on the head of the queue, which it is now.
    if (r.outcome == PlayNow::next && !was_playing) transport(ctx, GO);
    refresh(ctx);
}

void play(Context& ctx, const Args& args)
{
    server_of(ctx);
    if (!args.empty()) {
        int pos = parse_int(args[0]);
        const auto& q = ctx.library.queue();
        // -1 is MPD's "the current song, or the first".
        if (pos >= 0) {
            if (static_cast<size_t>(pos) >= q.size()) throw CommandError{ACK_ARG, "Bad song index"};
            play_entry(ctx, q[static_cast<size_t>(pos)]);
            return;
        }
    }
    const PlayState& p = ctx.library.play();
    // GO resumes a pause; to a DJ that plays it would say nothing new.
    if (!p.playing || p.paused) transport(ctx, GO);
    refresh(ctx);
}

void playid(Context& ctx, const Args& args)
{
    server_of(ctx);
    if (!args.empty()) {
        int id = parse_int(args[0]);
        if (id >= 0) {
            ListEntry e = entry_of_id(id);
            if (ctx.library.position_of(e) < 0) throw CommandError{ACK_NO_EXIST, "No such song"};
            play_entry(ctx, e);
            return;
        }
    }
    play(ctx, {});
}

void pause(Context& ctx, const Args& args)
{
    server_of(ctx);
    // The pause of another client is not announced: know it first.
    if (!ctx.link.refresh_mode(ctx.changed)) throw CommandError{ACK_SYSTEM, "the Mevra server did not answer"};
    const PlayState& p = ctx.library.play();
    if (!p.playing) return;
    bool want = args.empty() ? !p.paused : parse_bool(args[0]);
    if (want != p.paused) transport(ctx, PAUSE);
    refresh(ctx);
}

// The DJ stops after the playing track; the skip ends that track now.  It
// leaves the queue for the history, as every played track does.
void stop(Context& ctx, const Args&)
{
    server_of(ctx);
    const PlayState& p = ctx.library.play();
    bool playing = p.playing;
    transport(ctx, STOP);
    if (playing) transport(ctx, SKIP);
    settle(ctx);
    ctx.changed |= ctx.library.mark_stopped();
}

void next(Context& ctx, const Args&)
{
    server_of(ctx);
    if (!ctx.link.refresh_mode(ctx.changed)) throw CommandError{ACK_SYSTEM, "the Mevra server did not answer"};
    const PlayState& p = ctx.library.play();
    if (!p.playing) return;
    // A paused track ends at once, a playing one fades out.
    transport(ctx, SKIP);
    refresh(ctx);
}

void previous(Context&, const Args&)
{
    throw CommandError{ACK_PLAYER_SYNC, "Mevra cannot go back: played tracks leave the queue"};
}

void seek(Context&, const Args&) { throw CommandError{ACK_UNKNOWN, "Not seekable"}; }

void getvol(Context& ctx, const Args&)
{
    if (std::optional<int> v = read_volume(ctx.link.requests())) ctx.out += "volume: " + std::to_string(*v) + "\n";
}

void setvol(Context& ctx, const Args& args)
{
    int v = parse_int(args[0]);
    if (v < 0 || v > 100) throw CommandError{ACK_ARG, "Invalid volume value"};
    if (!write_volume(ctx.link.requests(), v)) throw CommandError{ACK_UNKNOWN, "No mixer"};
}

void volume(Context& ctx, const Args& args)
{
    int change = parse_int(args[0]);
    if (change < -100 || change > 100) throw CommandError{ACK_ARG, "Invalid volume value"};
    std::optional<int> v = read_volume(ctx.link.requests());
    if (!v || !write_volume(ctx.link.requests(), std::clamp(*v + change, 0, 100)))
        throw CommandError{ACK_SYSTEM, "No mixer"};
}

}  // namespace

void add_playback_commands(std::vector<Command>& t)
{
    t.insert(t.end(), {
        {"play", 0, 1, play},
        {"playid", 0, 1, playid},
        {"pause", 0, 1, pause},
        {"stop", 0, 0, stop},
        {"next", 0, 0, next},
        {"previous", 0, 0, previous, false},
        {"seek", 2, 2, seek, false},
        {"seekid", 2, 2, seek, false},
        {"seekcur", 1, 1, seek, false},
        {"getvol", 0, 0, getvol},
        {"setvol", 1, 1, setvol},
        {"volume", 1, 1, volume},
    });
}
