// Stored playlists: the named playlist files beside the queue, known from
// the server's announcements.
#include "client/playlists.h"
#include "client/request.h"
#include "mpd/commands.h"

namespace {

// Lists stored playlists from the library's copy and has the server carry out the changes to them.
// An edit goes out through edit_tracks with a code that says what to do, or through
// delete_playlist, and settle follows before the handler returns or judges the counts. The
// handlers do not alter the library's lists themselves; save alone feeds a list back in, as a
// message passed to apply. This lookup returns a reference into the library, so a handler that
// needs the entries during an edit copies them first.
const StoredPlaylist& existing(Context& ctx, const std::string& name)
{
    auto it = ctx.library.playlists().find(name);
    if (it == ctx.library.playlists().end()) throw CommandError{ACK_NO_EXIST, "No such playlist"};
    return it->second;
}

// Guards the two commands that accept a name not yet known, save and playlistadd. The queue and
// the history are refused so that neither can be written as if it were a stored playlist.
void check_name(const std::string& name)
{
    if (!plain_playlist_name(name) || name == QUEUE_NAME || name == "history.hst")
        throw CommandError{ACK_ARG, "Bad playlist name"};
}

void listplaylists(Context& ctx, const Args&)
{
    for (const auto& [name, list] : ctx.library.playlists())
        ctx.out += "playlist: " + name + "\nLast-Modified: " + iso_time(list.modified) + "\n";
}

void list_entries(Context& ctx, const std::string& name, bool info)
{
    for (ListEntry e : existing(ctx, name).entries) {
        const Song* s = ctx.library.song(e);
        // An entry whose song the library does not know is skipped, so the reply can be shorter
        // than the playlist.
        if (!s) continue;
        if (info)
            write_song(ctx.out, *s, ctx.session.tags, ctx.library.updated());
        else
            ctx.out += "file: " + s->file + "\n";
    }
}

void listplaylist(Context& ctx, const Args& args) { list_entries(ctx, args[0], false); }
void listplaylistinfo(Context& ctx, const Args& args) { list_entries(ctx, args[0], true); }

void load(Context& ctx, const Args& args)
{
    const StoredPlaylist& list = existing(ctx, args[0]);
    if (args.size() > 1) {
        size_t start, end;
        parse_range(args[1], start, end, list.entries.size());
        // A start equal to the size is allowed and loads nothing; playlistdelete is stricter.
        if (start > list.entries.size() || end > list.entries.size()) throw CommandError{ACK_ARG, "Bad song index"};
        std::vector<const Song*> songs;
        for (size_t i = start; i < end; ++i)
            if (const Song* s = ctx.library.song(list.entries[i])) songs.push_back(s);
        // A part of a list is queued song by song, without those already in the queue.
        queue_songs(ctx, songs);
        return;
    }
    // Both sizes are added up before anything is sent: 3900 queued and 100 more just fit, 101 do
    // not.
    if (ctx.library.queue().size() + list.entries.size() > MAX_QUEUE) throw CommandError{ACK_PLAYLIST_MAX, "Playlist is too large"};
    // The server appends the whole file by name, so a single dummy entry serves to send one
    // request, and done is 0 or 1.
    EditCount r = edit_tracks(ctx, PLIST_APPEND, args[0], {{0, 0}});
    settle(ctx);
    if (r.done == 0) throw CommandError{ACK_PLAYLIST_LOAD, "the server could not append the playlist"};
}

void save(Context& ctx, const Args& args)
{
    check_name(args[0]);
    std::string mode = args.size() > 1 ? args[1] : "create";
    if (mode != "create" && mode != "replace") throw CommandError{ACK_ARG, "Unrecognized save mode"};
    // Replace mode passes whether or not the playlist exists.
    if (mode == "create" && ctx.library.playlists().count(args[0])) throw CommandError{ACK_EXIST, "Playlist already exists"};
    EditCount r = edit_tracks(ctx, PLIST_KEEP, args[0], {{0, 0}});
    settle(ctx);
    if (r.done == 0) throw CommandError{ACK_SYSTEM, "the server could not write the playlist"};
    // The server announces no saved playlist: read it back.
    std::vector<ListEntry> entries;
    // If it cannot be read back, the command still succeeds, for the save itself was confirmed
    // above.
    if (read_playlist(server_of(ctx), args[0], entries) == ListRead::found) {
        // An unchanged list is not applied again, which spares the idle clients a false change.
        if (!ctx.library.playlists().count(args[0]) || ctx.library.playlists().at(args[0]).entries != entries) {
            // Through the library, so that every client hears of it.
            auto msg = new_message(OFFLINE_PLIST_UPDATE);
            std::string text = args[0] + "\n";
            for (ListEntry e : entries) {
                char line[16];
                // One line for each entry, padded with zeros: album 12, track 3 becomes "0012 03".
                snprintf(line, sizeof line, "%4.4d %2.2d\n", e.album, e.track);
                text += line;
            }
            set_text(*msg, text.c_str());
            msg->p3 = static_cast<int64_t>(entries.size());
            ctx.changed |= ctx.library.apply(*msg);
        }
    }
}

void rm(Context& ctx, const Args& args)
{
    // Called for its error alone: an unknown name stops here, before the server is asked.
    existing(ctx, args[0]);
    if (!delete_playlist(server_of(ctx), args[0])) {
        ctx.link.failed();
        throw CommandError{ACK_SYSTEM, "the Mevra server did not answer"};
    }
    settle(ctx);
}

void playlistadd(Context& ctx, const Args& args)
{
    check_name(args[0]);
    std::vector<const Song*> songs;
    if (!songs_under(ctx.library, args[1], songs)) throw CommandError{ACK_NO_EXIST, "No such directory"};
    std::vector<ListEntry> tracks;
    for (const Song* s : songs) tracks.push_back({s->album, s->track});
    EditCount r = edit_tracks(ctx, PLIST_ADD, args[0], tracks);
    settle(ctx);
    // One refused or failed track is enough for an error, even if others were added.
    if (r.failed || r.refused) throw CommandError{ACK_SYSTEM, "the server could not write the playlist"};
}

void playlistdelete(Context& ctx, const Args& args)
{
    const StoredPlaylist& list = existing(ctx, args[0]);
    size_t start, end;
    parse_range(args[1], start, end, list.entries.size());
    // Here start must name a real entry: with five entries, 4 is the last one accepted.
    if (start >= list.entries.size() || end > list.entries.size()) throw CommandError{ACK_ARG, "Bad song index"};
    // A copy, since the library's list may change while the edits are under way. Entries are sent
    // as album and track, not as positions, so earlier deletions do not shift later ones.
    std::vector<ListEntry> gone(list.entries.begin() + static_cast<long>(start), list.entries.begin() + static_cast<long>(end));
    edit_tracks(ctx, PLIST_DELETE, args[0], gone);
    settle(ctx);
}

void playlistclear(Context& ctx, const Args& args)
{
    const StoredPlaylist& list = existing(ctx, args[0]);
    // Copied for the same reason as in playlistdelete.
    std::vector<ListEntry> gone = list.entries;
    edit_tracks(ctx, PLIST_DELETE, args[0], gone);
    settle(ctx);
}

}  // namespace

void add_playlist_commands(std::vector<Command>& t)
{
    t.insert(t.end(), {
        {"listplaylists", 0, 0, listplaylists},
        {"listplaylist", 1, 2, listplaylist},
        {"listplaylistinfo", 1, 2, listplaylistinfo},
        {"load", 1, 3, load},
        {"save", 1, 2, save},
        {"rm", 1, 1, rm},
        {"playlistadd", 2, 3, playlistadd},
        {"playlistdelete", 2, 2, playlistdelete},
        {"playlistclear", 1, 1, playlistclear},
    });
}
