// The queue, current.lst.  Its entries are unique, so an entry's song id
// is its track; moves are made of the server's swaps with a neighbour;
// while the DJ plays, the head is the playing track and the server moves
// nothing before it.
#include <algorithm>

#include "client/playlists.h"
#include "client/request.h"
#include "mpd/commands.h"
#include "mpd/filter.h"

namespace {

void add(Context& ctx, const Args& args)
{
    std::vector<const Song*> songs;
    if (!songs_under(ctx.library, args[0], songs)) throw CommandError{ACK_NO_EXIST, "No such directory"};
    queue_songs(ctx, songs);
}

// Brings the queue into the order wanted (the same entries) with swaps,
// pipelined.  The server refuses a swap that would move the playing head.
void reorder(Context& ctx, const std::vector<ListEntry>& wanted)
{
    // now is a local copy on which each swap is played out, so every search sees the order the
    // server should have reached by then. From A B C D to D A B C, ups becomes D, D, D; to B C D A
    // it becomes B, C, D. Entries already in place add nothing, so an unchanged playing head is
    // left alone.
    std::vector<ListEntry> now = ctx.library.queue();
    std::vector<ListEntry> ups;
    for (size_t i = 0; i < wanted.size() && i < now.size(); ++i) {
        size_t j = static_cast<size_t>(std::find(now.begin() + static_cast<long>(i), now.end(), wanted[i]) - now.begin());
        // A wanted entry that is not in the queue ends the search; the swaps found so far are
        // still sent.
        if (j >= now.size()) break;
        for (; j > i; --j) {
            // Recorded before the swap, while now[j] is still the entry that moves up.
            ups.push_back(now[j]);
            std::swap(now[j - 1], now[j]);
        }
    }
    if (ups.empty()) return;
    EditCount r = edit_tracks(ctx, PLIST_UP, QUEUE_NAME, ups);
    // settle runs before the counts are looked at, so also when the server refused a part of the
    // swaps. Nothing here takes back the swaps already made.
    settle(ctx);
    if (r.refused) throw CommandError{ACK_PLAYER_SYNC, "Mevra does not move the playing track nor anything before it"};
    if (r.failed) throw CommandError{ACK_SYSTEM, "the server could not write the queue"};
}

void addid(Context& ctx, const Args& args)
{
    const Song* s = ctx.library.find_file(args[0]);
    if (!s) throw CommandError{ACK_NO_EXIST, "No such song"};
    ListEntry e{s->album, s->track};
    // Entries are unique, so a song already in the queue is not added again: it is moved if a
    // position is given, and its existing id is told.
    if (ctx.library.position_of(e) < 0) queue_songs(ctx, {s});
    if (args.size() > 1) {
        size_t to = parse_uint(args[1]);
        // The index is checked against the queue with the song in it, and names the song's final
        // place: in A B C S, moving S to 1 gives A S B C.
        std::vector<ListEntry> q = ctx.library.queue();
        auto it = std::find(q.begin(), q.end(), e);
        if (to >= q.size() || it == q.end()) throw CommandError{ACK_ARG, "Bad song index"};
        q.erase(it);
        q.insert(q.begin() + static_cast<long>(to), e);
        reorder(ctx, q);
    }
    ctx.out += "Id: " + std::to_string(song_id(e)) + "\n";
}

void delete_entries(Context& ctx, const std::vector<ListEntry>& entries)
{
    EditCount r = edit_tracks(ctx, PLIST_DELETE, QUEUE_NAME, entries);
    settle(ctx);
    if (r.refused) throw CommandError{ACK_PLAYER_SYNC, "Mevra does not remove the playing track"};
    if (r.failed) throw CommandError{ACK_SYSTEM, "the server could not write the queue"};
}

void delete_pos(Context& ctx, const Args& args)
{
    const auto& q = ctx.library.queue();
    size_t start, end;
    parse_range(args[0], start, end, q.size());
    if (start >= q.size() || end > q.size()) throw CommandError{ACK_ARG, "Bad song index"};
    // The range is copied out of the library's queue, so delete_entries works on a list of its
    // own.
    delete_entries(ctx, std::vector<ListEntry>(q.begin() + static_cast<long>(start), q.begin() + static_cast<long>(end)));
}

// Turns an id into its entry and throws unless that entry is queued. Callers rely on this when
// they cast position_of to size_t without testing for a negative result.
ListEntry queued_id(Context& ctx, const std::string& arg)
{
    ListEntry e = entry_of_id(static_cast<int>(parse_uint(arg)));
    if (ctx.library.position_of(e) < 0) throw CommandError{ACK_NO_EXIST, "No such song"};
    return e;
}

void deleteid(Context& ctx, const Args& args) { delete_entries(ctx, {queued_id(ctx, args[0])}); }

// The target counts in the queue with the block already taken out. Moving 1:3 of A B C D E to 2
// first leaves A D E, then gives A D B C E. A target equal to the shortened size puts the block at
// the end.
void move_range(Context& ctx, size_t start, size_t end, const std::string& to_arg)
{
    std::vector<ListEntry> q = ctx.library.queue();
    if (start >= q.size() || end > q.size() || start >= end) throw CommandError{ACK_ARG, "Bad song index"};
    std::vector<ListEntry> moved(q.begin() + static_cast<long>(start), q.begin() + static_cast<long>(end));
    q.erase(q.begin() + static_cast<long>(start), q.begin() + static_cast<long>(end));
    size_t to = parse_uint(to_arg);
    if (to > q.size()) throw CommandError{ACK_ARG, "Bad song index"};
    q.insert(q.begin() + static_cast<long>(to), moved.begin(), moved.end());
    reorder(ctx, q);
}

void move(Context& ctx, const Args& args)
{
    size_t start, end;
    parse_range(args[0], start, end, ctx.library.queue().size());
    move_range(ctx, start, end, args[1]);
}

void moveid(Context& ctx, const Args& args)
{
    size_t pos = static_cast<size_t>(ctx.library.position_of(queued_id(ctx, args[0])));
    move_range(ctx, pos, pos + 1, args[1]);
}

void swap_positions(Context& ctx, size_t a, size_t b)
{
    // Distant entries are exchanged by way of the whole wanted order. For 0 and 3 in A B C D that
    // is D B C A, which reorder reaches by moving D up three times, then B and C once each.
    std::vector<ListEntry> q = ctx.library.queue();
    if (a >= q.size() || b >= q.size()) throw CommandError{ACK_ARG, "Bad song index"};
    std::swap(q[a], q[b]);
    reorder(ctx, q);
}

void swap(Context& ctx, const Args& args) { swap_positions(ctx, parse_uint(args[0]), parse_uint(args[1])); }

void swapid(Context& ctx, const Args& args)
{
    // Both ids are resolved before anything moves, so an unknown one leaves the queue as it was.
    swap_positions(ctx, static_cast<size_t>(ctx.library.position_of(queued_id(ctx, args[0]))),
                   static_cast<size_t>(ctx.library.position_of(queued_id(ctx, args[1]))));
}

// The server's clear keeps the first two entries; the rest go one by one,
// all but the playing track.
void clear(Context& ctx, const Args&)
{
    if (ctx.library.queue().size() > 2) {
        edit_tracks(ctx, PLIST_CLEAR, QUEUE_NAME, {{0, 0}});
        settle(ctx);
    }
    // The queue is read afresh after the settle above. With nothing playing, every entry still
    // there goes on the list.
    std::vector<ListEntry> rest;
    const PlayState& p = ctx.library.play();
    for (ListEntry e : ctx.library.queue())
        if (!(p.playing && e == p.track)) rest.push_back(e);
    if (rest.empty()) return;
    edit_tracks(ctx, PLIST_DELETE, QUEUE_NAME, rest);
    settle(ctx);
}

void shuffle(Context& ctx, const Args&)
{
    // The optional argument is not read: the shuffle is asked for the whole queue, and fewer than
    // two entries have no other order.
    if (ctx.library.queue().size() < 2) return;
    edit_tracks(ctx, PLIST_SHUFFLE, QUEUE_NAME, {{0, 0}});
    settle(ctx);
}

void playlistinfo(Context& ctx, const Args& args)
{
    size_t n = ctx.library.queue().size(), start = 0, end = n;
    if (!args.empty()) {
        parse_range(args[0], start, end, n);
        // A single index past the end is an error, while a range with a colon is cut by the loop
        // below: with three songs, 5 fails, and a start of 1 with an end of 9 gives positions 1
        // and 2.
        if (args[0].find(':') == std::string::npos && start >= n) throw CommandError{ACK_ARG, "Bad song index"};
    }
    for (size_t i = start; i < end && i < n; ++i) write_queue_entry(ctx, i);
}

void playlistid(Context& ctx, const Args& args)
{
    if (args.empty()) {
        playlistinfo(ctx, {});
        return;
    }
    write_queue_entry(ctx, static_cast<size_t>(ctx.library.position_of(queued_id(ctx, args[0]))));
}

void playlist(Context& ctx, const Args&)
{
    const auto& q = ctx.library.queue();
    for (size_t i = 0; i < q.size(); ++i) {
        // A track the library does not know still gets its line, with an empty path, so the listed
        // positions have no gaps.
        const Song* s = ctx.library.song(q[i]);
        ctx.out += std::to_string(i) + ":file: " + (s ? s->file : "") + "\n";
    }
}

void plchanges(Context& ctx, const Args& args)
{
    uint32_t version = parse_uint(args[0]);
    size_t start = 0, end = ctx.library.queue().size();
    // end goes in as the queue's size and comes back as the end of the asked window; changed
    // positions outside the window are dropped.
    if (args.size() > 1) parse_range(args[1], start, end, end);
    for (size_t i : ctx.library.changed_since(version))
        if (i >= start && i < end) write_queue_entry(ctx, i);
}

void plchangesposid(Context& ctx, const Args& args)
{
    // Selects the same positions as plchanges, but tells just position and id, so no song has to
    // be looked up.
    uint32_t version = parse_uint(args[0]);
    size_t start = 0, end = ctx.library.queue().size();
    if (args.size() > 1) parse_range(args[1], start, end, end);
    for (size_t i : ctx.library.changed_since(version))
        if (i >= start && i < end)
            ctx.out += "cpos: " + std::to_string(i) + "\nId: " + std::to_string(song_id(ctx.library.queue()[i])) + "\n";
}

void queue_search(Context& ctx, const Args& args, bool fold)
{
    Filter f;
    size_t at = 0;
    std::string error;
    if (!f.parse(args, at, fold, error)) throw CommandError{ACK_ARG, error};
    const auto& q = ctx.library.queue();
    // Entries whose song the library does not know are skipped. i stays the position in the queue,
    // not the rank among the hits.
    for (size_t i = 0; i < q.size(); ++i)
        if (const Song* s = ctx.library.song(q[i]); s && f.matches(*s)) write_queue_entry(ctx, i);
}

void playlistfind(Context& ctx, const Args& args) { queue_search(ctx, args, false); }
void playlistsearch(Context& ctx, const Args& args) { queue_search(ctx, args, true); }

}  // namespace

void add_queue_commands(std::vector<Command>& t)
{
    // The numbers are the least and the greatest count of arguments, -1 setting no upper limit.
    // Handlers with a minimum of 1 read args[0] without a check, so lowering a minimum needs a
    // test in the handler.
    t.insert(t.end(), {
        {"add", 1, 1, add},
        {"addid", 1, 2, addid},
        {"delete", 1, 1, delete_pos},
        {"deleteid", 1, 1, deleteid},
        {"move", 2, 2, move},
        {"moveid", 2, 2, moveid},
        {"swap", 2, 2, swap},
        {"swapid", 2, 2, swapid},
        {"clear", 0, 0, clear},
        {"shuffle", 0, 1, shuffle},
        {"playlistinfo", 0, 1, playlistinfo},
        {"playlistid", 0, 1, playlistid},
        {"playlist", 0, 0, playlist},
        {"plchanges", 1, 2, plchanges},
        {"plchangesposid", 1, 2, plchangesposid},
        {"playlistfind", 1, -1, playlistfind},
        {"playlistsearch", 1, -1, playlistsearch},
    });
}
