// Playback and state: status, go, pause, skip, stop, volume, mode, selection.
#include <algorithm>
#include <iostream>

#include "client/albums.h"
#include "client/modes.h"
#include "client/playlists.h"
#include "client/volume.h"
#include "mevractl/records.h"
#include "mevractl/verbs.h"

namespace {

// Nothing is returned after the switch, so this relies on no_answer not coming back.
ModeReport read_mode(Context& ctx)
{
    ModeReport report;
    switch (get_mode(ctx.server(), report, ctx.settings.timeout_ms)) {
    case Answer::received: return report;
    default: ctx.no_answer("GET_MODE");
    }
}

// Asks the server for everything first and prints afterwards, so a missing answer leaves no
// half-written status. The JSON object is built in both cases, because the text output takes the
// queue's total time from it.
void status(Context& ctx)
{
    ModeReport report = read_mode(ctx);
    std::vector<ListEntry> queue;
    if (read_playlist(ctx.server(), QUEUE_NAME, queue, ctx.settings.timeout_ms) == ListRead::failed)
        ctx.no_answer("OFFLINE_PLIST_READ");
    // One cache serves both the playing track and the queue.
    AlbumCache albums(ctx.server(), ctx.settings.timeout_ms);
    const NowPlaying& now = report.now;
    // The paused flag counts only while a track is playing; otherwise the state is idle.
    const char* state = !now.playing ? "idle" : now.paused ? "paused" : "playing";
    json j = {{"state", state},
              {"mode", mode_name(report.mode)},
              {"mode_number", report.mode},
              {"selection", report.selection}};
    // Both stay null when nothing plays or the album is not found, and the printing below leaves
    // out the parts that depend on them.
    const AlbumEntry* entry = nullptr;
    const ClientAlbum* album = nullptr;
    if (now.playing) {
        album = albums.find(now.album);
        entry = albums.track(now.album, now.track);
        // A null result can mean that there is no such track or that the server was silent;
        // answered() tells these apart. An unknown track is no error here: its number is still
        // shown.
        if (!albums.answered()) ctx.no_answer("ALBUM_READ");
        json t = track_json(now.album, now.track, entry);
        t["remaining"] = now.remaining;
        if (album) t["album_title"] = album->header().title;
        j["track"] = t;
    } else {
        j["track"] = nullptr;
    }
    // The whole list is built, but only its length and total time go into the status.
    json list = list_json(ctx, queue, albums);
    j["queue"] = {{"length", list["length"]}, {"total_seconds", list["total_seconds"]}};
    if (ctx.want_json()) {
        ctx.print(j);
        return;
    }
    std::cout << "state:     " << state << "\n";
    if (now.playing) {
        std::cout << "track:     " << track_number(now.album, now.track);
        if (entry) std::cout << " " << entry->artist << " - " << entry->title;
        std::cout << "\n";
        if (album) std::cout << "album:     " << album->header().artist << " - " << album->header().title << "\n";
        std::cout << "remaining: " << format_duration(now.remaining);
        // A duration that comes out negative is shown as zero.
        if (entry) std::cout << " of " << format_duration(std::max(duration_seconds(entry->duration), 0));
        std::cout << "\n";
    }
    std::cout << "mode:      " << mode_name(report.mode) << "\n";
    // The text shows "-" for no selection, where the JSON has an empty string.
    std::cout << "selection: " << (report.selection.empty() ? "-" : report.selection) << "\n";
    size_t n = queue.size();
    std::cout << "queue:     " << n << " track" << (n == 1 ? "" : "s") << ", "
              << format_duration(list["total_seconds"].get<long>()) << "\n";
}

// A transport command: sent, acknowledged, and said.
void transport(Context& ctx, int code, const char* done)
{
    auto reply = new_message();
    // The reply's contents are not used: that ask returns is enough to report the command as done.
    ctx.ask(code, 0, 0, "", *reply);
    if (ctx.want_json())
        ctx.print({{"request", code_log_name(code)}, {"done", true}});
    else
        std::cout << done << "\n";
}

// Turns a mode's name into its number for both the mode and the selection verb. A negative number
// means an unknown name, and the error then lists the valid ones.
int parse_mode(const std::string& name)
{
    int mode = mode_number(name);
    if (mode >= 0) return mode;
    std::string names;
    // The separator goes before each name but the first.
    for (const char* n : mode_names) names += std::string(names.empty() ? "" : ", ") + n;
    usage_error("no playing mode " + name + " (the modes: " + names + ")");
}

void mode(Context& ctx, const std::string& name)
{
    if (!name.empty()) {
        // Checked before anything is sent, so a mistyped mode never reaches the server.
        int m = parse_mode(name);
        switch (set_mode(ctx.server(), m, ctx.settings.timeout_ms)) {
        case ModeChange::done: break;
        case ModeChange::no_answer: ctx.no_answer("the request for mode " + mode_name(m));
        default: refuse("refused: another client is the console and holds the playing mode");
        }
        if (ctx.want_json())
            ctx.print({{"mode", mode_name(m)}, {"mode_number", m}});
        else
            std::cout << "mode " << mode_name(m) << "\n";
        return;
    }
    ModeReport report = read_mode(ctx);
    if (ctx.want_json())
        ctx.print({{"mode", mode_name(report.mode)}, {"mode_number", report.mode},
                   {"selection", report.selection}});
    else
        std::cout << mode_name(report.mode) << "\n";
}

// "" shows the volume; "N" sets it; "+N" and "-N" move it, within 0..100.
void volume(Context& ctx, const std::string& arg)
{
    int now = 0;
    // Read even when a volume is to be set, since "+N" and "-N" start from the present value.
    if (read_volume(ctx.server(), now, ctx.settings.timeout_ms) != Answer::received) ctx.no_answer("VOLUME");
    if (!arg.empty()) {
        // The sign only chooses between moving and setting; stoi reads it as part of the number,
        // so "-10" gives -10.
        bool relative = arg[0] == '+' || arg[0] == '-';
        size_t used = 0;
        int n = -1;
        try {
            n = std::stoi(arg, &used);
        } catch (const std::exception&) {
            // With used at 0 the length check below fails, so text without a number and numbers
            // too large for an int end in the same usage error.
            used = 0;
        }
        // Comparing the length catches trailing text: for "10x" stoi uses 2 of 3 characters. Only
        // a plain number has to lie in the range, as a move is clamped afterwards.
        if (used != arg.size() || (!relative && (n < 0 || n > VOLUME_MAX)))
            usage_error("the volume is 0..100, or +N or -N to move it: " + arg);
        // At volume 95, "+10" makes 105 and is cut to 100; "-200" ends at 0.
        int wanted = std::clamp(relative ? now + n : n, 0, VOLUME_MAX);
        // The output below prints now, not wanted, so it depends on what this call leaves in now.
        if (set_volume(ctx.server(), wanted, now, ctx.settings.timeout_ms) != Answer::received)
            ctx.no_answer("VOLUME");
    }
    if (ctx.want_json())
        ctx.print({{"volume", now}});
    else
        std::cout << "volume " << now << "\n";
}

// Without a name this shows the selection and mode_arg plays no part; with one it sets the
// selection, and the mode along with it if one is given.
void selection(Context& ctx, const std::string& name, const std::string& mode_arg)
{
    if (name.empty()) {
        ModeReport report = read_mode(ctx);
        if (ctx.want_json())
            ctx.print({{"selection", report.selection}});
        else
            std::cout << (report.selection.empty() ? "-" : report.selection) << "\n";
        return;
    }
    // The queue is stored under a playlist name of its own, which cannot be selected.
    if (!plain_playlist_name(name) || name == QUEUE_NAME)
        usage_error("not a playlist name: " + name);
    // Without --mode, 0 is passed on as the mode; a given mode is checked before the request goes
    // out.
    int m = mode_arg.empty() ? 0 : parse_mode(mode_arg);
    std::string chosen;
    // Only done leaves the switch normally. The other cases have no break and rely on no_answer
    // and refuse not returning, else they would run into the next message.
    switch (set_selection(ctx.server(), name, m, true, chosen, ctx.settings.timeout_ms)) {
    case ModeChange::done: break;
    case ModeChange::no_answer: ctx.no_answer("SET_PLIST");
    case ModeChange::not_console: refuse("refused: another client is the console and holds the selection");
    case ModeChange::no_such_playlist: refuse("refused: there is no playlist " + name);
    case ModeChange::too_small: refuse("refused: playlist " + name + " has fewer than 2 tracks");
    }
    if (ctx.want_json())
        ctx.print({{"selection", chosen}});
    else
        std::cout << "selection " << chosen << "\n";
}

}  // namespace

// Only registers the verbs; the actions run after parsing, when this function has long returned.
void add_playback_verbs(Verbs& verbs)
{
    Context& ctx = verbs.ctx();
    verbs.add("status", "what plays, the DJ, the mode and the queue", "mevractl status",
              [&] { status(ctx); });
    verbs.add("go", "start the DJ, or resume after a pause", "mevractl go",
              [&] { transport(ctx, GO, "the DJ runs"); });
    verbs.add("pause", "pause the playing track, or resume it", "mevractl pause",
              [&] { transport(ctx, PAUSE, "pause toggled"); });
    verbs.add("skip", "fade out the playing track and play the next", "mevractl skip",
              [&] { transport(ctx, SKIP, "skipped"); });
    verbs.add("stop", "stop the DJ after the playing track", "mevractl stop",
              [&] { transport(ctx, STOP, "the DJ stops after this track"); });

    // Static because both the option and the action refer to it after this function has ended. The
    // argument is optional, and left out it stays empty, which volume takes as a request to show
    // the value. The mode and selection arguments work the same way.
    static std::string volume_arg;
    auto* v = verbs.add("volume", "show the volume (0..100), or set or move it", "mevractl volume +10",
                        [&] { volume(ctx, volume_arg); });
    v->add_option("N", volume_arg, "0..100 sets it; +N or -N moves it");

    static std::string mode_arg;
    auto* m = verbs.add("mode", "show the playing mode, or set it", "mevractl mode random",
                        [&] { mode(ctx, mode_arg); });
    m->add_option("NAME", mode_arg,
                  "Undefined, Console, Jukebox, Random, Mixed, Playlist or Play-Mixed (any case)");

    static std::string selection_arg, selection_mode;
    auto* s = verbs.add("selection", "show the selection playlist, or choose it",
                        "mevractl selection rock --mode playlist",
                        [&] { selection(ctx, selection_arg, selection_mode); });
    s->add_option("NAME", selection_arg, "a playlist of at least 2 tracks");
    s->add_option("--mode", selection_mode, "also set the playing mode (Playlist, Play-Mixed, ...)");
}
