// The connection's own commands, status, stats and the playing options:
// what every client asks first.
#include <cstdio>
#include <set>

#include "client/modes.h"
#include "mpd/commands.h"
#include "mpd/filter.h"
#include "mpd/hooks.h"

namespace {

// Succeeds with an empty answer. It serves the commands that need no work in a handler or have
// nothing to list.
void nothing(Context&, const Args&) {}

void commands(Context& ctx, const Args&)
{
    for (const Command& c : command_table())
        if (c.offered) ctx.out += std::string("command: ") + c.name + "\n";
}

// The counterpart of commands: both walk the same table and split it by offered, so a command
// appears in exactly one of the two lists.
void notcommands(Context& ctx, const Args&)
{
    for (const Command& c : command_table())
        if (!c.offered) ctx.out += std::string("command: ") + c.name + "\n";
}

void tagtypes(Context& ctx, const Args& args)
{
    // Bit i of the session's tags stands for song_tags[i], so the table's order fixes the bits. A
    // table of three tags would give 8 - 1 = 7, three bits set. The table must stay shorter than
    // the number of bits in an unsigned.
    unsigned all = (1u << std::size(song_tags)) - 1;
    if (args.empty()) {
        for (size_t i = 0; i < std::size(song_tags); ++i)
            if (ctx.session.tags & (1u << i)) ctx.out += std::string("tagtype: ") + song_tags[i].name + "\n";
        return;
    }
    const std::string& sub = args[0];
    if (sub == "all" || sub == "reset") {
        if (args.size() != 1) throw CommandError{ACK_ARG, "too many arguments"};
        ctx.session.tags = all;
        return;
    }
    if (sub == "clear") {
        ctx.session.tags = 0;
        return;
    }
    if (sub != "enable" && sub != "disable") throw CommandError{ACK_ARG, "Unknown sub command"};
    if (args.size() < 2) throw CommandError{ACK_ARG, "Not enough arguments"};
    // The mask is collected first and applied after the loop, so one unknown name makes the whole
    // command fail with the session's tags unchanged.
    unsigned mask = 0;
    for (size_t a = 1; a < args.size(); ++a) {
        Tag t = tag_of(args[a]);
        // Such a tag has no bit in the mask: the name is accepted and changes nothing.
        bool found = t == Tag::other;  // a tag no song carries
        for (size_t i = 0; i < std::size(song_tags); ++i)
            if (song_tags[i].tag == t) {
                mask |= 1u << i;
                found = true;
            }
        if (!found) throw CommandError{ACK_ARG, "Unknown tag type"};
    }
    // Tags that are not named keep their state: with bits 0111, disabling 0010 leaves 0101.
    if (sub == "enable")
        ctx.session.tags |= mask;
    else
        ctx.session.tags &= ~mask;
}

void decoders(Context& ctx, const Args&)
{
    ctx.out += "plugin: wav\nsuffix: wav\nmime_type: audio/wav\nmime_type: audio/x-wav\n";
}

void outputs(Context& ctx, const Args&)
{
    ctx.out += "outputid: 0\noutputname: Mevra (PulseAudio on the server)\nplugin: pulse\noutputenabled: 1\n";
}

// Output 0 is always reported as enabled, so enabling it succeeds without doing anything; any
// other id does not exist.
void output_switch(Context&, const Args& args)
{
    if (parse_uint(args[0]) != 0) throw CommandError{ACK_NO_EXIST, "No such audio output"};
}

// Also serves toggleoutput, since toggling an output that is always on could just switch it off.
// An unknown id is told first, so the second error is about output 0 alone.
void disable_output(Context&, const Args& args)
{
    if (parse_uint(args[0]) != 0) throw CommandError{ACK_NO_EXIST, "No such audio output"};
    throw CommandError{ACK_ARG, "the server's one output cannot be disabled"};
}

void replay_gain_status(Context& ctx, const Args&) { ctx.out += "replay_gain_mode: off\n"; }

void binarylimit(Context& ctx, const Args& args)
{
    unsigned v = parse_uint(args[0]);
    if (v < 64) throw CommandError{ACK_ARG, "Value too small"};
    // Too small a limit is refused, but too large a one is quietly lowered: 5000000 becomes
    // 1048576.
    ctx.session.binary_limit = std::min<unsigned>(v, 1u << 20);
}

void password(Context&, const Args&) { throw CommandError{ACK_PASSWORD, "incorrect password"}; }

// Refused whatever the client is; the false in its table entry also moves it from the commands
// list to notcommands.
void config(Context&, const Args&) { throw CommandError{ACK_PERMISSION, "Command only permitted to local clients"}; }

// Mevra's DJ picks from the whole catalogue, at least every other time,
// in the modes Random, Mixed and Play-Mixed: that is its "random".
bool random_mode(int mode) { return mode == 3 || mode == 4 || mode == 6; }

void status(Context& ctx, const Args&)
{
    const Library& lib = ctx.library;
    // The volume is asked for through the link on each status, while the playing state and the
    // queue come from the library.
    std::optional<int> volume = read_volume(ctx.link.requests());
    std::string& out = ctx.out;
    // Without a mixer MPD tells no volume at all.
    if (volume) out += "volume: " + std::to_string(*volume) + "\n";
    // repeat, single and consume are constants here and must agree with the handlers below, which
    // refuse any other setting.
    out += "repeat: 0\nrandom: " + std::string(random_mode(lib.mode()) ? "1" : "0") + "\n";
    out += "single: 0\nconsume: 1\npartition: default\n";
    out += "playlist: " + std::to_string(lib.queue_version()) + "\n";
    out += "playlistlength: " + std::to_string(lib.queue().size()) + "\n";
    out += "mixrampdb: 0\n";
    const PlayState& p = lib.play();
    // playing stays true during a pause, so paused is looked at second and the block below also
    // runs for a paused track.
    out += std::string("state: ") + (!p.playing ? "stop" : p.paused ? "pause" : "play") + "\n";
    if (p.playing) {
        int pos = lib.position_of(p.track);
        // The playing track may be missing from the queue. Then the song and next song lines are
        // left out, but the times are still told.
        if (pos >= 0) {
            out += "song: " + std::to_string(pos) + "\nsongid: " + std::to_string(song_id(p.track)) + "\n";
            // The last entry has no successor: in a queue of three, position 2 gives no nextsong.
            if (pos + 1 < static_cast<int>(lib.queue().size())) {
                ListEntry next = lib.queue()[static_cast<size_t>(pos + 1)];
                out += "nextsong: " + std::to_string(pos + 1) + "\nnextsongid: " +
                       std::to_string(song_id(next)) + "\n";
            }
        }
        const Song* s = lib.song(p.track);
        // A track unknown to the library gets a length of 0 rather than an error.
        int total = s ? s->seconds : 0;
        double elapsed = lib.elapsed();
        char buf[160];
        // The cast drops the fraction: 83.456 seconds into a track of 200 gives time 83:200,
        // elapsed 83.456 and duration 200.000. The bitrate follows from the audio format, 44100
        // samples of 16 bits on 2 channels being 1411.2 kbit/s.
        snprintf(buf, sizeof buf, "time: %d:%d\nelapsed: %.3f\nbitrate: 1411\nduration: %d.000\naudio: 44100:16:2\n",
                 static_cast<int>(elapsed), total, elapsed, total);
        out += buf;
    }
    // A lost link does not make the command fail: the client gets the usual answer with this line
    // added.
    if (!ctx.link.connected()) out += "error: not connected to the Mevra server at " + ctx.link.address() + "\n";
}

void stats(Context& ctx, const Args&)
{
    // The sets count distinct names, so two albums with the same title count as one, whoever made
    // them.
    std::set<std::string> artists, albums;
    ctx.library.for_each_song([&](const Song& s) {
        artists.insert(s.artist);
        albums.insert(s.album_title);
    });
    static const int64_t started = wall_seconds();
    std::string& out = ctx.out;
    out += "artists: " + std::to_string(artists.size()) + "\n";
    out += "albums: " + std::to_string(albums.size()) + "\n";
    out += "songs: " + std::to_string(ctx.library.song_count()) + "\n";
    out += "uptime: " + std::to_string(wall_seconds() - started) + "\n";
    out += "db_playtime: " + std::to_string(ctx.library.total_seconds()) + "\n";
    out += "db_update: " + std::to_string(ctx.library.updated()) + "\n";
    out += "playtime: 0\n";
}

void currentsong(Context& ctx, const Args&)
{
    const PlayState& p = ctx.library.play();
    if (!p.playing) return;
    int pos = ctx.library.position_of(p.track);
    if (pos >= 0) {
        // Preferred to the bare song because it goes by the queue position. A playing track that
        // is no longer queued falls through to write_song; one the library does not know gives an
        // empty answer.
        write_queue_entry(ctx, static_cast<size_t>(pos));
    } else if (const Song* s = ctx.library.song(p.track)) {
        write_song(ctx.out, *s, ctx.session.tags, ctx.library.updated());
    }
}

// Does nothing when the mode is already set. Otherwise it asks the server, settles, and then reads
// the mode back through the link instead of assuming the new value.
void change_mode(Context& ctx, int mode)
{
    if (mode == ctx.library.mode()) return;
    switch (set_mode(server_of(ctx), mode)) {
    case ModeChange::done: break;
    case ModeChange::not_console: throw CommandError{ACK_PERMISSION, "another client of the server holds the playing mode"};
    // Any result other than the two above counts as a lost answer, so the link is told of the
    // failure before the throw.
    default: ctx.link.failed(); throw CommandError{ACK_SYSTEM, "the Mevra server did not answer"};
    }
    settle(ctx);
    if (!ctx.link.refresh_mode(ctx.changed)) throw CommandError{ACK_SYSTEM, "the Mevra server did not answer"};
}

// random 1: the DJ picks from the whole catalogue when the queue runs dry
// (Random, or Play-Mixed beside a selection playlist); random 0: from the
// shortlist (Jukebox) or the selection playlist alone (Playlist).
void random(Context& ctx, const Args& args)
{
    bool on = parse_bool(args[0]);
    int mode = ctx.library.mode();
    // Mixed, mode 4, already counts as random, so random 1 leaves it alone instead of forcing mode
    // 3.
    if (on == random_mode(mode)) return;
    // The selection playlist is kept in both directions: 5 becomes 6 and 6 becomes 5. Otherwise on
    // gives 3 and off gives 2, so turning random off and on again from Mixed ends in 3, not 4.
    int wanted = on ? (mode == 5 ? 6 : 3) : (mode == 6 ? 5 : 2);
    change_mode(ctx, wanted);
}

// The queue plays once, in order, and every played track leaves it for
// the history: repeat and single are always off, consume always on.
void repeat(Context&, const Args& args)
{
    // Asking for what already holds succeeds: repeat 0 passes and changes nothing. single, consume
    // and crossfade follow the same rule.
    if (parse_bool(args[0])) throw CommandError{ACK_ARG, "Mevra plays the queue once; repeat is always off"};
}

void single(Context&, const Args& args)
{
    if (args[0] == "oneshot") throw CommandError{ACK_ARG, "Mevra has no single mode"};
    if (parse_bool(args[0])) throw CommandError{ACK_ARG, "Mevra has no single mode"};
}

void consume(Context&, const Args& args)
{
    // The text is compared first, so parse_bool does not get to see oneshot.
    if (args[0] == "oneshot" || !parse_bool(args[0]))
        throw CommandError{ACK_ARG, "Mevra always moves played tracks from the queue to the history"};
}

void crossfade(Context&, const Args& args)
{
    if (parse_uint(args[0]) != 0) throw CommandError{ACK_ARG, "Mevra plays tracks without gaps and without crossfading"};
}

void listpartitions(Context& ctx, const Args&) { ctx.out += "partition: default\n"; }

// Only what Mevra does is accepted: no replay gain, no MixRamp.
void replay_gain_mode(Context&, const Args& args)
{
    if (args[0] != "off") throw CommandError{ACK_ARG, "Mevra evens out loudness itself; replay gain is off"};
}

void mixramp(Context&, const Args& args)
{
    // Serves both mixrampdb and mixrampdelay. The value is compared as text, so 0 and nan pass but
    // 0.0 is refused.
    if (args[0] != "0" && args[0] != "nan") throw CommandError{ACK_ARG, "Mevra plays tracks without gaps and without MixRamp"};
}

}  // namespace

void add_status_commands(std::vector<Command>& t)
{
    // Several names share a handler, so a change to nothing, disable_output or mixramp reaches
    // every command listed with it.
    t.insert(t.end(), {
        {"ping", 0, 0, nothing},
        {"close", 0, -1, nothing},
        {"clearerror", 0, 0, nothing},
        {"commands", 0, 0, commands},
        {"notcommands", 0, 0, notcommands},
        {"tagtypes", 0, -1, tagtypes},
        {"urlhandlers", 0, 0, nothing},
        {"decoders", 0, 0, decoders},
        {"outputs", 0, 0, outputs},
        {"enableoutput", 1, 1, output_switch},
        {"disableoutput", 1, 1, disable_output},
        {"toggleoutput", 1, 1, disable_output},
        {"replay_gain_status", 0, 0, replay_gain_status},
        {"binarylimit", 1, 1, binarylimit},
        {"password", 1, 1, password},
        {"config", 0, 0, config, false},
        {"channels", 0, 0, nothing},
        {"readmessages", 0, 0, nothing},
        {"status", 0, 0, status},
        {"stats", 0, 0, stats},
        {"currentsong", 0, 0, currentsong},
        {"idle", 0, -1, nothing},
        {"noidle", 0, 0, nothing},
        {"random", 1, 1, random},
        {"repeat", 1, 1, repeat},
        {"single", 1, 1, single},
        {"consume", 1, 1, consume},
        {"crossfade", 1, 1, crossfade},
        {"listpartitions", 0, 0, listpartitions},
        {"replay_gain_mode", 1, 1, replay_gain_mode},
        {"mixrampdb", 1, 1, mixramp},
        {"mixrampdelay", 1, 1, mixramp},
        {"subscribe", 1, 1, nothing},
        {"unsubscribe", 1, 1, nothing},
        {"sendmessage", 2, 2, nothing},
        {"readcomments", 1, 1, nothing},
    });
}
