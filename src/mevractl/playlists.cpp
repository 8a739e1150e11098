// Named playlists: playlists, playlist NAME show|save|append|delete|add|del.
#include <cstring>
#include <iostream>

#include "client/albums.h"
#include "client/playlists.h"
#include "mevractl/records.h"
#include "mevractl/verbs.h"

namespace {

// Asks for the names, then reads each playlist in turn to count its tracks. The JSON and the table
// grow side by side and one of them is printed at the end, so a missing answer midway prints no
// partial list.
void playlists(Context& ctx)
{
    std::vector<std::string> names;
    if (!list_playlists(ctx.server(), names, ctx.settings.timeout_ms)) ctx.no_answer("DIRLIST");
    json list = json::array();
    Table table({"PLAYLIST", ">TRACKS"});
    for (const auto& name : names) {
        // The server lists the queue among the playlists, but it has verbs of its own.
        if (name == QUEUE_NAME) continue;
        std::vector<ListEntry> entries;
        // Only a failed read ends the verb; a playlist deleted since the names were fetched does
        // not.
        if (read_playlist(ctx.server(), name, entries, ctx.settings.timeout_ms) == ListRead::failed)
            ctx.no_answer("OFFLINE_PLIST_READ");
        list.push_back({{"name", name}, {"length", entries.size()}});
        table.add({name, std::to_string(entries.size())});
    }
    if (ctx.want_json())
        ctx.print({{"playlists", list}});
    else
        table.print(ctx.terminal());
}

// Reads a playlist that has to exist. Show uses the entries; append and delete call it only for
// the refusal when the playlist is missing.
std::vector<ListEntry> existing(Context& ctx, const std::string& name)
{
    std::vector<ListEntry> entries;
    switch (read_playlist(ctx.server(), name, entries, ctx.settings.timeout_ms)) {
    case ListRead::found: return entries;
    case ListRead::missing: refuse("there is no playlist " + name);
    case ListRead::failed: ctx.no_answer("OFFLINE_PLIST_READ");
    }
    return entries;
}

// Reports success, so it is called only after the server's answer has been checked.
void done(Context& ctx, const std::string& name, const std::string& action, const std::string& line)
{
    if (ctx.want_json())
        ctx.print({{"playlist", name}, {"action", action}, {"done", true}});
    else
        std::cout << line << "\n";
}

// Returns only if the edit counts as a success, which includes already_present. The caller words
// the text for no_change, since its meaning depends on the request.
void check_edit(Context& ctx, const EditResult& r, const char* request, const std::string& refused)
{
    switch (r.outcome) {
    case Edit::done:
    case Edit::already_present: return;
    case Edit::no_change: refuse("refused: " + refused);
    // The error number in the result is read as an errno value.
    case Edit::failed: refuse("the server could not write the playlist: " + std::string(strerror(r.error)));
    case Edit::no_answer: ctx.no_answer(request);
    }
}

// The name and the arguments are checked before the first request, so wrong usage never reaches
// the server.
void playlist(Context& ctx, const std::string& name, const std::string& action, const std::vector<int>& args)
{
    if (!plain_playlist_name(name)) usage_error("not a playlist name: " + name);
    if (name == QUEUE_NAME) usage_error(std::string(QUEUE_NAME) + " is the queue: use the queue verbs");
    // The command line accepts up to two numbers with any action, so stray ones have to be caught
    // here.
    if (action != "add" && action != "del" && !args.empty())
        usage_error("playlist " + action + " takes no track");
    if (action == "show") {
        auto entries = existing(ctx, name);
        AlbumCache albums(ctx.server(), ctx.settings.timeout_ms);
        print_list(ctx, entries, albums);
    } else if (action == "save") {
        // Unlike append and delete, this does not ask for an existing playlist, as the name may be
        // new. The zeros fill the places of album and track, which only add and del use.
        EditResult r = edit_playlist(ctx.server(), PLIST_KEEP, name, 0, 0, ctx.settings.timeout_ms);
        check_edit(ctx, r, "PLIST_KEEP", "the queue was not saved");
        done(ctx, name, action, "queue saved as " + name);
    } else if (action == "append") {
        existing(ctx, name);
        EditResult r = edit_playlist(ctx.server(), PLIST_APPEND, name, 0, 0, ctx.settings.timeout_ms);
        check_edit(ctx, r, "PLIST_APPEND", "the playlist was not appended");
        done(ctx, name, action, name + " appended to the queue");
    } else if (action == "delete") {
        existing(ctx, name);
        if (!delete_playlist(ctx.server(), name, ctx.settings.timeout_ms)) ctx.no_answer("DELETE");
        done(ctx, name, action, "playlist " + name + " deleted");
    } else if (action == "add" || action == "del") {
        // The parser also lets none or one number through, but both are needed here.
        if (args.size() != 2) usage_error("playlist NAME " + action + " ALBUM TRACK");
        check_track_numbers(args[0], args[1]);
        AlbumCache albums(ctx.server(), ctx.settings.timeout_ms);
        // Only add looks the track up, so a track no longer in the catalogue can still be removed
        // from a playlist.
        if (action == "add" && !albums.track(args[0], args[1])) {
            // Asked first, so that a silent server is not reported as a missing track.
            if (!albums.answered()) ctx.no_answer("ALBUM_READ");
            refuse("there is no track " + track_number(args[0], args[1]));
        }
        // For "playlist evening add 12 3" this is PLIST_ADD, sent with album 12 and track 3.
        int code = action == "add" ? PLIST_ADD : PLIST_DELETE;
        EditResult r = edit_playlist(ctx.server(), code, name, args[0], args[1], ctx.settings.timeout_ms);
        // The refusal is worded in advance and used only for no_change: "is in" for add, "is not
        // in" for del.
        check_edit(ctx, r, code_log_name(code),
                   track_number(args[0], args[1]) + (action == "add" ? " is in " : " is not in ") + name +
                       " already");
        done(ctx, name, action,
             (action == "add" ? "added " : "removed ") + track_number(args[0], args[1]) +
                 (action == "add" ? " to " : " from ") + name);
    } else {
        // The parser already limits the actions, so this is reached only if its list and the
        // branches above differ.
        usage_error("playlist NAME show|save|append|delete|add|del, not " + action);
    }
}

}  // namespace

void add_playlist_verbs(Verbs& verbs)
{
    Context& ctx = verbs.ctx();
    verbs.add("playlists", "the named playlists and their lengths", "mevractl playlists",
              [&] { playlists(ctx); });

    // Static, as the action reads them after this function has returned; "show" stands when no
    // action is given.
    static std::string name, action = "show";
    static std::vector<int> args;
    auto* p = verbs.add("playlist",
                        "a named playlist: show it, save the queue as it, append it to the queue, "
                        "delete it, or add and remove tracks",
                        "mevractl playlist evening save   or   mevractl playlist evening add 12 3",
                        [&] { playlist(ctx, name, action, args); });
    p->add_option("NAME", name, "the playlist")->required();
    p->add_option("ACTION", action, "show (default), save, append, delete, add or del")
        ->check(CLI::IsMember({"show", "save", "append", "delete", "add", "del"}));
    // Zero has to be allowed for the actions without a track; playlist itself insists on two for
    // add and del.
    p->add_option("TRACK", args, "ALBUM TRACK, for add and del")->expected(0, 2);
}
