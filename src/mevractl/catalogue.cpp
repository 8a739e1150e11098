// The catalogue: albums, album, search, mark, link, unlink, links.
#include <algorithm>
#include <cctype>
#include <iostream>

#include "client/album_delete.h"
#include "client/albums.h"
#include "client/tracks.h"
#include "mevractl/records.h"
#include "mevractl/verbs.h"

namespace {

// A failed read throws from no_answer, so a caller that gets a list back can take an empty one as
// an empty catalogue.
std::vector<ClientAlbum> whole_catalogue(Context& ctx)
{
    std::vector<ClientAlbum> albums;
    if (!read_catalogue(ctx.server(), albums, ctx.settings.timeout_ms)) ctx.no_answer("ALBUM_READ");
    return albums;
}

void albums(Context& ctx)
{
    auto all = whole_catalogue(ctx);
    if (ctx.want_json()) {
        json list = json::array();
        for (const auto& a : all) list.push_back(album_json(a, false));
        ctx.print({{"albums", list}});
        return;
    }
    Table table({">ALBUM", "ARTIST", "TITLE", ">ONLINE", ">TIME"});
    // Online and total share one column, as in 9/12. A negative number of seconds is raised to 0
    // before it is formatted, here and in the other tables.
    for (const auto& a : all)
        table.add({album_number(a.number), a.header().artist, a.header().title,
                   std::to_string(a.online_tracks()) + "/" + std::to_string(a.track_count()),
                   format_duration(std::max(duration_seconds(a.header().duration), 0))});
    table.print(ctx.terminal());
}

void album(Context& ctx, int number)
{
    // 0 stands for the disc in the drive, so it skips the check that catalogue numbers must pass.
    if (number != 0) check_album_number(number);
    ClientAlbum a;
    // Only found leaves the switch. no_answer and refuse both throw, so the cases without a break
    // cannot run into the next one.
    switch (read_album(ctx.server(), number, a, ctx.settings.timeout_ms)) {
    case AlbumRead::found: break;
    case AlbumRead::failed: ctx.no_answer("ALBUM_READ");
    default: refuse("there is no album " + album_number(number));
    }
    if (ctx.want_json()) {
        ctx.print(album_json(a, true));
        return;
    }
    const AlbumEntry& h = a.header();
    std::cout << album_number(a.number) << " " << h.artist << " - " << h.title << " ("
              << a.track_count() << " tracks, " << a.online_tracks() << " online, "
              << format_duration(std::max(duration_seconds(h.duration), 0)) << ")\n";
    Table table({">TRACK", "ARTIST", "TITLE", ">TIME", "STATUS", "ONLINE", ">PLAYS", "LAST PLAYED"});
    // Tracks count from 1, and the numbers printed here are the ones the other verbs take.
    for (int t = 1; t <= a.track_count(); ++t) {
        const AlbumEntry& e = a.track(t);
        table.add({std::to_string(t), e.artist, e.title,
                   format_duration(std::max(duration_seconds(e.duration), 0)),
                   status_meaning(e.status), e.online ? "yes" : "no",
                   std::to_string(e.play_count), local_time(e.last_played)});
    }
    table.print(ctx.terminal());
}

void delete_album_verb(Context& ctx, int number, bool force)
{
    // Stops a wrong number before the server is asked. 0, which the album verb accepts for the
    // disc in the drive, cannot be deleted.
    if (number < 1 || number > CATALOGUE_LAST) usage_error("album numbers to delete are 1..3000");
    AlbumDeleteResult r = delete_album(ctx.server(), number, force, ctx.settings.timeout_ms);
    // Each outcome but deleted ends the verb by throwing, so the message after the switch is
    // printed only for a deletion that took place.
    switch (r.outcome) {
    case AlbumDelete::deleted: break;
    case AlbumDelete::no_answer: ctx.no_answer(r.request);
    case AlbumDelete::no_such_album: refuse("there is no album " + album_number(number));
    case AlbumDelete::in_use: {
        // Both reasons can hold at once and are joined. With track 3 playing and tracks 4 and 5
        // queued it reads "its track 3 is playing and its tracks 4 5 are queued"; with only track
        // 4 queued, "its track 4 is queued".
        std::string why;
        if (r.playing_track) why = "its track " + std::to_string(r.playing_track) + " is playing";
        if (!r.queued_tracks.empty()) {
            why += why.empty() ? "" : " and ";
            why += r.queued_tracks.size() == 1 ? "its track " : "its tracks ";
            for (size_t i = 0; i < r.queued_tracks.size(); ++i)
                why += (i ? " " : "") + std::to_string(r.queued_tracks[i]);
            why += r.queued_tracks.size() == 1 ? " is queued" : " are queued";
        }
        refuse("album " + album_number(number) + " is in use: " + why + " (--force deletes it all the same)");
    }
    }
    if (ctx.want_json())
        ctx.print({{"deleted", number}});
    else
        std::cout << "album " << album_number(number) << " deleted with its tracks and cover\n";
}

std::string lower(std::string s)
{
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char can give for bytes above 127. The text is folded byte by byte, so a letter stored
    // as several bytes is not folded as one.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Goes through the whole catalogue once and gathers the hits both as JSON and as table rows, then
// prints one of the two. Finding nothing is no failure: the result is an empty list or a table
// without rows.
void search(Context& ctx, const std::string& text)
{
    if (text.empty()) usage_error("search for what? give some text");
    // The text is lowered once and each field as it is compared, so BLUE finds "Blue Moon". The
    // match may lie anywhere in the field.
    std::string needle = lower(text);
    auto contains = [&](const char* field) { return lower(field).find(needle) != std::string::npos; };
    auto all = whole_catalogue(ctx);
    json found = json::array();
    Table table({"TRACK", "ARTIST", "TITLE", ">TIME", "ALBUM"});
    for (const auto& a : all) {
        // A hit in the album's own artist or title brings in all its tracks, whatever their own
        // fields say.
        bool album_matches = contains(a.header().artist) || contains(a.header().title);
        for (int t = 1; t <= a.track_count(); ++t) {
            const AlbumEntry& e = a.track(t);
            if (!album_matches && !contains(e.artist) && !contains(e.title)) continue;
            // The album's artist and title are added for readers of the JSON, as the table shows
            // just the album's title.
            json j = track_json(a.number, t, &e);
            j["album_artist"] = a.header().artist;
            j["album_title"] = a.header().title;
            found.push_back(j);
            table.add({track_number(a.number, t), e.artist, e.title,
                       format_duration(std::max(duration_seconds(e.duration), 0)),
                       a.header().title});
        }
    }
    if (ctx.want_json())
        ctx.print({{"tracks", found}});
    else
        table.print(ctx.terminal());
}

// A request the server acknowledges: any other answer is its refusal (1),
// and no answer at all is no refusal (3).
void expect_ack(Context& ctx, Acked acked, const char* request, const std::string& refused)
{
    // Returning at all means the server acknowledged the request, so callers carry on without a
    // test of their own.
    switch (acked.outcome) {
    case Ack::done: return;
    case Ack::refused: refuse("refused: " + refused);
    case Ack::no_answer: ctx.no_answer(request);
    }
}

void mark(Context& ctx, int album, int track, const std::string& name)
{
    // The numbers and the mark's name are checked before anything is sent, so a mistyped command
    // ends as a usage error even with no server running.
    check_track_numbers(album, track);
    const TrackMark* m = find_mark(name);
    if (!m) usage_error("no mark " + name + " (normal, shortlist, noselect, unplayable or offline)");
    // The album is read first so that a missing album or track gets a message of its own, and the
    // mark is sent only for a track that exists.
    ClientAlbum a;
    switch (read_album(ctx.server(), album, a, ctx.settings.timeout_ms)) {
    case AlbumRead::found: break;
    case AlbumRead::failed: ctx.no_answer("ALBUM_READ");
    default: refuse("there is no album " + album_number(album));
    }
    if (!a.has_track(track)) refuse("album " + album_number(album) + " has no track " + std::to_string(track));
    expect_ack(ctx, mark_track(ctx.server(), *m, album, track, ctx.settings.timeout_ms), code_log_name(m->code),
               "the server did not mark " + track_number(album, track));
    if (ctx.want_json())
        ctx.print({{"album", album}, {"track", track}, {"mark", m->name}});
    else
        std::cout << track_number(album, track) << " " << m->name << ": " << m->meaning << "\n";
}

// Turns the flat list of arguments into tracks: 12 3 12 4 becomes album 12 track 3 and album 12
// track 4. An empty list, an odd count or a bad number is a usage error, raised before the caller
// sends a request.
std::vector<ListEntry> pairs(const std::vector<int>& numbers)
{
    if (numbers.empty() || numbers.size() % 2) usage_error("give tracks as pairs: ALBUM TRACK ...");
    std::vector<ListEntry> tracks;
    for (size_t i = 0; i < numbers.size(); i += 2) {
        check_track_numbers(numbers[i], numbers[i + 1]);
        tracks.push_back({numbers[i], numbers[i + 1]});
    }
    return tracks;
}

// The chain a track belongs to, head first; empty when the track is not linked. A query without an
// answer throws, so it cannot be mistaken for an unlinked track.
std::vector<ListEntry> chain_of(Context& ctx, ListEntry t)
{
    std::vector<ListEntry> chain;
    if (!query_link(ctx.server(), t.album, t.track, chain, ctx.settings.timeout_ms)) ctx.no_answer("LINK_QUERY");
    return chain;
}

json chain_json(const std::vector<ListEntry>& chain)
{
    json j = json::array();
    for (auto e : chain) j.push_back({{"album", e.album}, {"track", e.track}});
    return j;
}

std::string chain_text(const std::vector<ListEntry>& chain)
{
    // The arrow goes before each track but the first, told by the text still being empty, as in A
    // -> B -> C.
    std::string s;
    for (auto e : chain) s += (s.empty() ? "" : " -> ") + track_number(e.album, e.track);
    return s;
}

// Links the tracks into one chain in the order given: the first is the
// chain's head, or already belongs to the chain the others join.
void link(Context& ctx, const std::vector<int>& numbers)
{
    auto tracks = pairs(numbers);
    if (tracks.size() < 2) usage_error("link needs at least two tracks: ALBUM TRACK ALBUM TRACK ...");
    // Starts at the second track, because the first may be in a chain already. All the others are
    // checked before the first link is sent, so a refusal here leaves the chains as they were.
    for (size_t i = 1; i < tracks.size(); ++i)
        if (!chain_of(ctx, tracks[i]).empty())
            refuse(track_number(tracks[i].album, tracks[i].track) +
                   " is linked already; unlink its chain first");
    // The others are linked to the head of the first track's chain, not to the track itself. If 12
    // 3 is given first and its chain is 12 1 -> 12 3, the head is 12 1.
    auto chain = chain_of(ctx, tracks[0]);
    ListEntry head = chain.empty() ? tracks[0] : chain[0];
    // Linking a track to itself is how a chain is started; it must be done before others can join
    // that head.
    if (chain.empty())
        expect_ack(ctx, link_track(ctx.server(), head, head, ctx.settings.timeout_ms), "LINK_TRACK",
                   "the server did not start a chain at " + track_number(head.album, head.track));
    // One request per track, in the order given. A refusal ends the verb there, after the earlier
    // links were acknowledged.
    for (size_t i = 1; i < tracks.size(); ++i)
        expect_ack(ctx, link_track(ctx.server(), tracks[i], head, ctx.settings.timeout_ms), "LINK_TRACK",
                   "the server did not link " + track_number(tracks[i].album, tracks[i].track));
    // Asked again so that the output is the chain as the server holds it, with members it had
    // before.
    chain = chain_of(ctx, head);
    if (ctx.want_json())
        ctx.print({{"chain", chain_json(chain)}});
    else
        std::cout << chain_text(chain) << "\n";
}

void unlink(Context& ctx, int album, int track)
{
    check_track_numbers(album, track);
    // Any member may be given: the chain is looked up and the request goes to its head. The copy
    // read here also serves the output, since the chain is gone afterwards.
    auto chain = chain_of(ctx, {album, track});
    if (chain.empty()) refuse(track_number(album, track) + " is not linked");
    expect_ack(ctx, unlink_chain(ctx.server(), chain[0], ctx.settings.timeout_ms), "LINK_TRACK",
               "the server did not dissolve the chain");
    if (ctx.want_json())
        ctx.print({{"unlinked", chain_json(chain)}});
    else
        std::cout << "unlinked " << chain_text(chain) << "\n";
}

// Without arguments it shows every chain, otherwise the chain of each track given. Two tracks of
// the same chain therefore show it twice.
void links(Context& ctx, const std::vector<int>& numbers)
{
    std::vector<std::vector<ListEntry>> chains;
    if (numbers.empty()) {
        if (!all_links(ctx.server(), chains, ctx.settings.timeout_ms)) ctx.no_answer("DIRLIST or LINK_QUERY");
    } else {
        auto tracks = pairs(numbers);
        for (auto t : tracks) {
            auto chain = chain_of(ctx, t);
            if (!chain.empty()) chains.push_back(chain);
        }
        // Unlinked tracks are passed over when several were given, but a single one is refused, so
        // a script can test one track by the exit status.
        if (chains.empty() && tracks.size() == 1)
            refuse(track_number(tracks[0].album, tracks[0].track) + " is not linked");
    }
    if (ctx.want_json()) {
        json list = json::array();
        for (const auto& c : chains) list.push_back(chain_json(c));
        ctx.print({{"chains", list}});
        return;
    }
    for (const auto& c : chains) std::cout << chain_text(c) << "\n";
}

}  // namespace

void add_catalogue_verbs(Verbs& verbs)
{
    Context& ctx = verbs.ctx();
    verbs.add("albums", "every album: number, artist, title, tracks online / total", "mevractl albums",
              [&] { albums(ctx); });

    // The option variables are static because the options and actions refer to them when the
    // command line is parsed and run, after this function has returned.
    static int album_arg = 0;
    auto* a = verbs.add("album", "an album's tracks with their status and duration (0: the disc in the drive)",
                        "mevractl album 12", [&] { album(ctx, album_arg); });
    a->add_option("N", album_arg, "album number")->required();
    // delete sits under album and reads the same album_arg, so the number is given once, before
    // the word delete.
    static bool force = false;
    auto* d = verbs.add_under(a, "delete",
                              "delete the album with its audio files and cover; refused while one of its "
                              "tracks plays or is queued",
                              "mevractl album 12 delete", [&] { delete_album_verb(ctx, album_arg, force); });
    d->add_flag("--force", force, "delete it even while a track of it plays or is queued");

    static std::string search_arg;
    auto* s = verbs.add("search", "tracks whose artist, title or album holds TEXT, in any case",
                        "mevractl search 'blue moon'", [&] { search(ctx, search_arg); });
    s->add_option("TEXT", search_arg, "what to look for")->required();

    static int mark_album = 0, mark_track_no = 0;
    static std::string mark_name;
    auto* m = verbs.add("mark", "mark a track: normal, shortlist, noselect, unplayable or offline",
                        "mevractl mark 12 3 shortlist", [&] { mark(ctx, mark_album, mark_track_no, mark_name); });
    m->add_option("ALBUM", mark_album, "album number")->required();
    m->add_option("TRACK", mark_track_no, "track number")->required();
    m->add_option("MARK", mark_name,
                  "normal (may be picked at random), shortlist, noselect (never at random), "
                  "unplayable (never played), offline (drop the audio file)")
        ->required();

    // The option takes a list of any length; that it makes whole pairs, and at least two of them,
    // is checked when the verb runs.
    static std::vector<int> link_args;
    auto* l = verbs.add("link", "link tracks into a chain that the DJ always plays together, in this order",
                        "mevractl link 12 3 12 4 12 5", [&] { link(ctx, link_args); });
    l->add_option("TRACKS", link_args, "ALBUM TRACK ALBUM TRACK ... (the first is the chain's head)")->required();

    static int unlink_album = 0, unlink_track = 0;
    auto* u = verbs.add("unlink", "dissolve the chain a track belongs to", "mevractl unlink 12 4",
                        [&] { unlink(ctx, unlink_album, unlink_track); });
    u->add_option("ALBUM", unlink_album, "album number")->required();
    u->add_option("TRACK", unlink_track, "track number")->required();

    static std::vector<int> links_args;
    auto* ls = verbs.add("links", "every chain of linked tracks, or the chain of the tracks given",
                         "mevractl links 12 4", [&] { links(ctx, links_args); });
    // Not required, unlike the arguments of link: an empty list asks for every chain.
    ls->add_option("TRACKS", links_args, "ALBUM TRACK ...");
}
