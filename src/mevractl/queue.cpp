// The queue: queue, add, del, up, down, next, now, shuffle, clear, history.
#include <algorithm>
#include <cstring>
#include <iostream>

#include "client/albums.h"
#include "client/playlists.h"
#include "client/text_files.h"
#include "mevractl/records.h"
#include "mevractl/verbs.h"

namespace {

std::vector<ListEntry> read_queue(Context& ctx)
{
    std::vector<ListEntry> queue;
    if (read_playlist(ctx.server(), QUEUE_NAME, queue, ctx.settings.timeout_ms) == ListRead::failed)
        ctx.no_answer("OFFLINE_PLIST_READ");
    return queue;
}

void show_queue(Context& ctx)
{
    AlbumCache albums(ctx.server(), ctx.settings.timeout_ms);
    print_list(ctx, read_queue(ctx), albums);
}

// The reference comes from the cache that is passed in, so the caller keeps that cache alive for
// as long as it reads the album, as add() does.
const ClientAlbum& existing_album(Context& ctx, AlbumCache& albums, int album)
{
    const ClientAlbum* a = albums.find(album);
    // Tested before the refusal below: a lookup that finds nothing because the server stayed
    // silent must not be reported as a missing album.
    if (!a && !albums.answered()) ctx.no_answer("ALBUM_READ");
    if (!a) refuse("there is no album " + album_number(album));
    return *a;
}

// The answer to an editing request as a line, or the verb's refusal.
void report_edit(Context& ctx, const EditResult& r, const std::string& what,
                 const std::string& refused, json& out)
{
    // The last three cases have no break and count on refuse() and no_answer() not coming back. If
    // they did, a no_change would run on into the failure text.
    switch (r.outcome) {
    case Edit::done:
    case Edit::already_present: break;
    case Edit::no_change: refuse("refused: " + refused);
    case Edit::failed: refuse("the server could not rewrite the playlist: " + std::string(strerror(r.error)));
    case Edit::no_answer: ctx.no_answer(what);
    }
    out["done"] = true;
}

void add(Context& ctx, int album, int track)
{
    // Track 0 stands for the whole album and is what the option holds when TRACK is left out.
    // Other values, negative ones included, pass the range check before the server is asked.
    if (track) check_track_numbers(album, track); else check_album_number(album);
    AlbumCache albums(ctx.server(), ctx.settings.timeout_ms);
    const ClientAlbum& a = existing_album(ctx, albums, album);
    std::vector<int> tracks;
    if (track) {
        if (!a.has_track(track))
            refuse("album " + album_number(album) + " has no track " + std::to_string(track));
        tracks.push_back(track);
    } else {
        for (int t = 1; t <= a.track_count(); ++t) tracks.push_back(t);
    }
    json added = json::array();
    bool refused = false;
    for (int t : tracks) {
        // One request per track, each answered before the next is sent. A failure halfway ends the
        // verb, but the tracks before it stay queued; in JSON mode nothing has been printed by
        // then.
        EditResult r = edit_playlist(ctx.server(), PLIST_ADD, QUEUE_NAME, album, t, ctx.settings.timeout_ms);
        if (r.outcome == Edit::no_answer) ctx.no_answer("PLIST_ADD");
        if (r.outcome == Edit::failed)
            refuse("the server could not rewrite the queue: " + std::string(strerror(r.error)));
        const char* outcome = r.outcome == Edit::done           ? "queued"
                              : r.outcome == Edit::already_present ? "already queued"
                                                                  : "already next";
        refused |= r.outcome == Edit::no_change;
        json t_json = track_json(album, t, &a.track(t));
        t_json["outcome"] = outcome;
        added.push_back(t_json);
        if (!ctx.want_json())
            std::cout << outcome << " " << track_number(album, t) << " " << a.track(t).artist
                      << " - " << a.track(t).title << "\n";
    }
    // Printed ahead of the refusal below, so a JSON reader gets the track and its outcome even
    // when the verb then ends as refused.
    if (ctx.want_json()) ctx.print({{"tracks", added}});
    // A single track that is already playing or next changes nothing.
    if (refused && tracks.size() == 1) refuse("refused: the track is already playing or next");
}

// A track named by its queue position (one number) or by album and track.
ListEntry queue_track(Context& ctx, const std::vector<int>& args)
{
    // Two numbers are taken as they are, without a look at the queue; whether the track is queued
    // is left to the request that follows.
    if (args.size() == 2) {
        check_track_numbers(args[0], args[1]);
        return {args[0], args[1]};
    }
    if (args.size() != 1) usage_error("give a queue position, or an album and a track");
    // A position becomes an album and track here, and the edit is sent with those. If the queue
    // shifts in between, the request still concerns the track that was read.
    auto queue = read_queue(ctx);
    int pos = args[0];
    // Positions count from 1: position 3 reads index 2. Zero and negative numbers must be refused
    // before the cast to size_t, which would make them huge.
    if (pos < 1 || pos > static_cast<int>(queue.size()))
        refuse("the queue has no position " + std::to_string(pos) + " (it holds " +
               std::to_string(queue.size()) + ")");
    return queue[static_cast<size_t>(pos - 1)];
}

void move(Context& ctx, int code, const std::vector<int>& args, const char* verb, const char* refused)
{
    ListEntry e = queue_track(ctx, args);
    EditResult r = edit_playlist(ctx.server(), code, QUEUE_NAME, e.album, e.track, ctx.settings.timeout_ms);
    json out = {{"track", {{"album", e.album}, {"track", e.track}}}};
    // Ends the verb on a refusal, before the output below. For album 12, track 3, a refused del
    // reads "refused: 0012/03 is not in the queue, or it is playing".
    report_edit(ctx, r, code_log_name(code), track_number(e.album, e.track) + " " + refused, out);
    if (ctx.want_json())
        ctx.print(out);
    else
        std::cout << verb << " " << track_number(e.album, e.track) << "\n";
}

// Plays a track at once: it goes next in the queue (added first when it is
// not there) and the playing track is skipped, so the DJ moves on to it.
void now(Context& ctx, const std::vector<int>& args)
{
    ListEntry e = queue_track(ctx, args);
    PlayNowResult r = play_now(ctx.server(), e, ctx.settings.timeout_ms);
    switch (r.outcome) {
    case PlayNow::next:
    case PlayNow::skipped: break;
    case PlayNow::no_such_track: refuse("there is no track " + track_number(e.album, e.track));
    case PlayNow::not_queued: refuse("refused: the track could not be queued");
    case PlayNow::failed: refuse("the server could not rewrite the queue: " + std::string(strerror(r.error)));
    case PlayNow::no_answer: ctx.no_answer(r.request);
    }
    bool skipped = r.outcome == PlayNow::skipped;
    if (ctx.want_json())
        ctx.print({{"track", {{"album", e.album}, {"track", e.track}}}, {"skipped", skipped}});
    else
        std::cout << (skipped ? "playing next, after a skip: " : "next: ") << track_number(e.album, e.track) << "\n";
}

void whole_queue(Context& ctx, int code, const char* done, const char* refused)
{
    // Album and track are 0 because shuffle and clear concern the list, not one entry.
    EditResult r = edit_playlist(ctx.server(), code, QUEUE_NAME, 0, 0, ctx.settings.timeout_ms);
    // Starts as null; report_edit() turns it into an object by setting "done".
    json out;
    report_edit(ctx, r, code_log_name(code), refused, out);
    if (ctx.want_json())
        ctx.print(out);
    else
        std::cout << done << "\n";
}

void history(Context& ctx, int count)
{
    std::vector<std::string> lines;
    if (!read_text_file(ctx.server(), HISTORY_FILE, lines, ctx.settings.timeout_ms)) ctx.no_answer("HISTORY");
    std::vector<EntryLine> played;
    for (const auto& l : lines) {
        EntryLine e;
        // Lines that do not parse are passed over, so the count below applies to entries and not
        // to lines of the file.
        if (parse_entry_line(l, e)) played.push_back(e);
    }
    // The surplus goes from the front: 50 entries with a count of 20 lose the first 30. The size
    // test keeps end() - count from reaching before begin(), and a count of 0 keeps the whole
    // history.
    if (count > 0 && played.size() > static_cast<size_t>(count))
        played.erase(played.begin(), played.end() - count);
    if (ctx.want_json()) {
        json list = json::array();
        for (const auto& e : played)
            list.push_back({{"played", e.stamp}, {"album", e.album}, {"track", e.track},
                            {"artist", e.artist}, {"title", e.title}, {"duration", e.duration}});
        ctx.print({{"history", list}});
        return;
    }
    Table table({"PLAYED", "TRACK", "ARTIST", "TITLE", ">TIME"});
    for (const auto& e : played)
        table.add({local_time(e.stamp), track_number(e.album, e.track), e.artist, e.title,
                   format_duration(std::max(duration_seconds(e.duration.c_str()), 0))});
    table.print(ctx.terminal());
}

}  // namespace

void add_queue_verbs(Verbs& verbs)
{
    Context& ctx = verbs.ctx();
    verbs.add("queue", "the queue: positions, tracks, durations and the total", "mevractl queue",
              [&] { show_queue(ctx); });

    // CLI11 fills these variables while parsing, and the callback reads them after this function
    // has returned, so they must be static.
    static int add_album = 0, add_track = 0;
    auto* a = verbs.add("add", "queue a track, or a whole album when no track is given",
                        "mevractl add 12 3", [&] { add(ctx, add_album, add_track); });
    a->add_option("ALBUM", add_album, "album number")->required();
    a->add_option("TRACK", add_track, "track number (default: every track of the album)");

    // The done text is printed before the track number and the refused text after it, hence the
    // colon in "next:" and the missing subject in the refusals.
    struct Move {
        const char* name;
        int code;
        const char* description;
        const char* done;
        const char* refused;
    };
    static const Move moves[] = {
        {"del", PLIST_DELETE, "take a track out of the queue", "removed",
         "is not in the queue, or it is playing"},
        {"up", PLIST_UP, "move a track one place up", "moved up",
         "cannot move up (first, not queued, or just after the playing track)"},
        {"down", PLIST_DOWN, "move a track one place down", "moved down",
         "cannot move down (last, not queued, or playing)"},
        {"next", PLIST_NEXT, "make a track the next to play", "next:",
         "is not in the queue, or it is already first"},
    };
    static std::vector<int> move_args[std::size(moves)];
    for (size_t i = 0; i < std::size(moves); ++i) {
        const Move& m = moves[i];
        // The index is copied because the loop variable is gone when the verb runs; moves and
        // move_args are static and can be used directly.
        auto* sub = verbs.add(m.name, std::string(m.description) + " (by position, or album and track)",
                              std::string("mevractl ") + m.name + " 3   or   mevractl " + m.name + " 12 3",
                              [&, i] { move(ctx, moves[i].code, move_args[i], moves[i].done, moves[i].refused); });
        // The count of numbers picks the form in queue_track(): "del 3" is position 3, "del 12 3"
        // is track 0012/03.
        sub->add_option("TRACK", move_args[i], "POSITION, or ALBUM TRACK")->required()->expected(1, 2);
    }

    static std::vector<int> now_args;
    auto* n = verbs.add("now", "play a track now: it goes next and the playing track is skipped",
                        "mevractl now 12 3", [&] { now(ctx, now_args); });
    n->add_option("TRACK", now_args, "POSITION, or ALBUM TRACK")->required()->expected(1, 2);

    verbs.add("shuffle", "shuffle the queue (the playing and the next track stay)", "mevractl shuffle",
              [&] { whole_queue(ctx, PLIST_SHUFFLE, "queue shuffled", "the queue is too short to shuffle"); });
    verbs.add("clear", "empty the queue but for its first two tracks", "mevractl clear",
              [&] { whole_queue(ctx, PLIST_CLEAR, "queue cleared", "the queue holds one track or none"); });

    static int history_count = 20;
    auto* h = verbs.add("history", "the tracks played last, oldest first", "mevractl history 50",
                        [&] { history(ctx, history_count); });
    // The check keeps negative counts out, so history() has just 0 and positive ones to tell
    // apart.
    h->add_option("N", history_count, "how many (default 20; 0 for all)")->check(CLI::NonNegativeNumber);
}
