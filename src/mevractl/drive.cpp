// The CD drive: cd, cd add, rip, eject.
#include <cstdio>
#include <iostream>

#include "client/albums.h"
#include "client/cddb_json.h"
#include "client/disc.h"
#include "mevractl/records.h"
#include "mevractl/verbs.h"

namespace {

std::string disc_id_text(uint32_t id)
{
    char out[16];
    // Always eight digits, with leading zeros: 0x2A prints as 0000002A.
    snprintf(out, sizeof out, "%8.8X", id);
    return out;
}

// The disc in the drive: whether there is one and what it is, from the
// server when it can be asked, else from album 0 and the catalogue.
struct Drive {
    // What read_disc found, with its presence, id and album replaced by the drive report's where
    // the server gave one.
    DiscInfo disc;
    bool known_present = false;  // the server said whether a disc is in
    DriveReport report;
};

// Fills the caller's catalogue as well, so that the verb can look up the disc's album without
// reading it all again. Each of the three reads ends the verb when no answer comes.
Drive read_drive(Context& ctx, std::vector<ClientAlbum>& catalogue)
{
    Drive d;
    DriveReport report;
    // No answer at all ends the verb, while an answer whose report has asked unset is accepted and
    // leaves the disc as album 0 and the catalogue tell it.
    if (ask_drive(ctx.server(), report, ctx.settings.timeout_ms) != Answer::received) ctx.no_answer("GET_MODE");
    if (!read_catalogue(ctx.server(), catalogue, ctx.settings.timeout_ms)) ctx.no_answer("ALBUM_READ");
    // Takes the catalogue as input, so it has to come after the catalogue was read.
    if (!read_disc(ctx.server(), catalogue, d.disc, ctx.settings.timeout_ms)) ctx.no_answer("ALBUM_READ");
    // The server's word on the drive outranks what read_disc found. When it reports no disc, only
    // present changes; the id, album and track list stay those of read_disc, so present must be
    // looked at first.
    if (report.asked) {
        d.known_present = true;
        d.disc.present = report.disc;
        if (report.disc) {
            d.disc.disc_id = report.disc_id;
            d.disc.album = report.album;
        }
    }
    d.report = report;
    return d;
}

// What the lookup of a new disc found, on the lines after the disc's.
void print_lookup(Context& ctx, const Drive& drive, const std::vector<CddbEntry>& matches)
{
    // The order of the tests below matters. A report that was not asked for says nothing of a
    // lookup, and a lookup that is running or has failed must be told before the empty list, which
    // would otherwise read as a disc the databases do not know.
    int result = lookup_result(drive.report);
    if (!drive.report.asked) {
        std::cout << "not in the catalogue\n";
        return;
    }
    if (lookup_running(drive.report)) {
        std::cout << "not in the catalogue; the lookup in MusicBrainz and the CD database is under way\n";
        return;
    }
    if (result < 0) {
        std::cout << "not in the catalogue; the CD databases could not be asked: " << lookup_failure_text(result)
                  << " (lookup result " << result
                  << ", the server's log tells more); 'mevractl cd add' makes it an album with placeholder titles\n";
        return;
    }
    if (matches.empty()) {
        std::cout << "not in the catalogue and not in the CD database; 'mevractl cd add' makes it an album "
                     "with placeholder titles\n";
        return;
    }
    std::cout << "not in the catalogue; " << matches.size() << (matches.size() == 1 ? " match" : " matches")
              << " in the CD databases ('mevractl cd add --match N' makes one an album):\n";
    // A CDDB entry shows its category, a MusicBrainz release its source;
    // the year only where some match gives one.
    bool years = false;
    // One match with a year is enough for the column. The heading and the rows go by the same
    // flag, so they keep the same number of cells.
    for (const CddbEntry& m : matches) years |= !m.year.empty();
    std::vector<std::string> heads = {">MATCH", "SOURCE", "ARTIST", "TITLE"};
    if (years) heads.push_back("YEAR");
    Table table(heads);
    // The number shown is the index plus one, the one that --match takes. A match without an entry
    // keeps its row, so the numbers after it do not shift.
    for (size_t i = 0; i < matches.size(); ++i) {
        const CddbEntry& m = matches[i];
        std::vector<std::string> row = {std::to_string(i + 1), m.source == "musicbrainz" ? "MusicBrainz" : m.category,
                                        m.found ? m.artist : "(no entry)", m.title};
        if (years) row.push_back(m.year);
        table.add(row);
    }
    table.print(ctx.terminal());
}

void cd(Context& ctx)
{
    std::vector<ClientAlbum> catalogue;
    Drive drive = read_drive(ctx, catalogue);
    const DiscInfo& disc = drive.disc;
    // Points into catalogue, which must not change while known is in use. It stays null when no
    // album there has the disc's number.
    const ClientAlbum* known = nullptr;
    for (const auto& a : catalogue)
        if (a.number == disc.album) known = &a;
    std::vector<CddbEntry> matches;
    // Matches matter only for a disc that is in and has no album in the catalogue; otherwise the
    // request is not sent.
    if (disc.present && !known &&
        !read_matches(ctx.server(), match_count(drive.report), matches, ctx.settings.timeout_ms))
        ctx.no_answer("HISTORY");
    if (ctx.want_json()) {
        // With no disc in, these two keys are the whole document. asked tells whether the server
        // itself said so.
        json j = {{"disc", disc.present}, {"asked", drive.known_present}};
        if (disc.present) {
            j["disc_id"] = disc_id_text(disc.disc_id);
            j["tracks"] = disc.toc.track_count();
            // The track list may be empty, and then there is no header to take the duration from.
            j["duration"] = disc.toc.entries.empty() ? "" : disc.toc.header().duration;
            json durations = json::array();
            for (int t = 1; t <= disc.toc.track_count(); ++t) durations.push_back(disc.toc.track(t).duration);
            j["track_durations"] = durations;
            j["album"] = known ? album_json(*known, false) : json(nullptr);
            // The lookup's keys appear only for a new disc whose result is not below LOOKUP_WORST,
            // so a reader must be ready for their absence.
            if (is_new_disc(drive.report) && lookup_result(drive.report) >= LOOKUP_WORST) {
                j["freedb_result"] = lookup_result(drive.report);
                j["lookup_running"] = lookup_running(drive.report);
                json list = json::array();
                for (size_t i = 0; i < matches.size(); ++i) list.push_back(match_json(static_cast<int>(i + 1), matches[i]));
                j["matches"] = list;
            }
        }
        ctx.print(j);
        return;
    }
    if (!disc.present) {
        std::cout << "no disc in the drive\n";
        return;
    }
    // Goes to standard error, which keeps standard output to the disc itself. The JSON form says
    // the same with asked set to false.
    if (!drive.known_present)
        std::cerr << "mevractl: the console holds the mode, so the server cannot be asked whether the "
                     "disc is still in the drive; this is the last disc it read\n";
    std::cout << "disc " << disc_id_text(disc.disc_id) << ": " << disc.toc.track_count() << " tracks, "
              << format_duration(disc.toc.entries.empty() ? 0 : std::max(duration_seconds(disc.toc.header().duration), 0))
              << "\n";
    // Three cases: the album is in the catalogue that was read; the disc has a number but no album
    // there, so the number alone is shown; or the number is 0 and the lookup's findings are told.
    if (known)
        std::cout << "album " << album_number(known->number) << " " << known->header().artist << " - "
                  << known->header().title << " (" << known->online_tracks() << "/" << known->track_count()
                  << " tracks ripped)\n";
    else if (disc.album != 0)
        std::cout << "album " << album_number(disc.album) << "\n";
    else
        print_lookup(ctx, drive, matches);
    Table table({">TRACK", ">TIME", "TITLE"});
    // The rows follow the disc's own track list. The title is blank where the album is unknown or
    // has no such track.
    for (int t = 1; t <= disc.toc.track_count(); ++t)
        table.add({std::to_string(t), format_duration(std::max(duration_seconds(disc.toc.track(t).duration), 0)),
                   known && known->has_track(t) ? known->track(t).title : ""});
    table.print(ctx.terminal());
}

void add_disc(Context& ctx, int match, bool rip)
{
    DiscAlbumResult made = make_disc_album(ctx.server(), match, ctx.settings.timeout_ms);
    // Each outcome but made throws with its own reason, so below the switch the album exists.
    switch (made.outcome) {
    case DiscAlbum::made: break;
    case DiscAlbum::no_answer: ctx.no_answer("the requests that make the album");
    case DiscAlbum::cannot_ask:
        refuse("a console client holds the mode, and the server tells the disc only to it; "
               "make the album from the console");
    case DiscAlbum::no_disc: refuse("no disc in the drive");
    case DiscAlbum::in_catalogue:
        refuse("the disc is already album " + album_number(made.album.number) + " ('mevractl cd' shows it)");
    case DiscAlbum::no_such_match:
        refuse("the CD database has no match " + std::to_string(match) + " for this disc ('mevractl cd' lists them)");
    case DiscAlbum::catalogue_full: refuse("the catalogue has no free album number");
    case DiscAlbum::looking_up:
        refuse("the disc is still being looked up in MusicBrainz and the CD database; try again when "
               "'mevractl cd' lists its matches");
    }
    const ClientAlbum& album = made.album;
    if (rip) {
        // The album has been made by now, so a failure to queue its tracks must say so, or the
        // user would try to add the disc again. The text begins "album ... was made, but the
        // server" and each case completes it.
        std::string made_but = "album " + album_number(album.number) + " was made, but the server ";
        switch (queue_rips(ctx.server(), album.number, album.track_count(), ctx.settings.timeout_ms).outcome) {
        case Ack::done: break;
        case Ack::refused: refuse(made_but + "did not queue its tracks; queue them with 'mevractl rip'");
        case Ack::no_answer:
            // Thrown here instead of through no_answer, whose message could not mention the album;
            // the exit status is the same.
            throw Failure(EXIT_NO_SERVER, made_but + "at " + ctx.address() +
                                              " did not answer RET_QUEUE; queue its tracks with 'mevractl rip'");
        }
    }
    if (ctx.want_json()) {
        ctx.print({{"album", album_json(album, true)}, {"match", made.match}, {"ripping", rip}});
        return;
    }
    // A match of 0 means that no database entry was used and the titles are placeholders.
    std::cout << "the disc is album " << album_number(album.number) << " " << album.header().artist << " - "
              << album.header().title << " (" << album.track_count() << " tracks, "
              << (made.match ? "match " + std::to_string(made.match) : std::string("placeholder titles")) << ")\n";
    if (rip) std::cout << "queued its " << album.track_count() << " tracks for ripping\n";
}

void rip(Context& ctx, int album, int track)
{
    check_track_numbers(album, track);
    auto reply = new_message();
    // The name is passed along for the message that is given when no answer comes.
    ctx.ask(RET_QUEUE, album, track, "", *reply, "RET_QUEUE");
    if (ctx.want_json())
        ctx.print({{"album", album}, {"track", track}, {"queued", true}});
    else
        std::cout << "queued " << track_number(album, track)
                  << " for ripping; it starts when its disc is in the drive\n";
}

void eject(Context& ctx, int album)
{
    // A negative number means that none was given. 0 is a value of its own and is sent on as it
    // is, without the check that other numbers get.
    if (album < 0) {
        // The disc's own album lets the server give up a temporary album
        // that held it.
        std::vector<ClientAlbum> catalogue;
        Drive drive = read_drive(ctx, catalogue);
        // An empty drive still sends the request, with album 0.
        album = drive.disc.present ? drive.disc.album : 0;
    } else if (album != 0) {
        check_album_number(album);
    }
    auto reply = new_message();
    ctx.ask(CD_EJECT, album, 0, "", *reply);
    if (ctx.want_json())
        ctx.print({{"ejected", true}});
    else
        std::cout << "eject requested\n";
}

}  // namespace

void add_drive_verbs(Verbs& verbs)
{
    Context& ctx = verbs.ctx();
    auto* c = verbs.add("cd", "the disc in the server's drive: the album it was identified as, or the "
                              "CD database's matches of a new disc",
                        "mevractl cd", [&] { cd(ctx); });
    // Lets cd run alone, to show the disc, or with one subcommand such as add.
    c->require_subcommand(0, 1);

    // FIRST_MATCH is what goes to make_disc_album when --match is not given. It differs from
    // typing 0, which asks for placeholder titles. The check for negative numbers applies to typed
    // values.
    static int add_match = FIRST_MATCH;
    static bool add_rip = false;
    auto* a = verbs.add_under(c, "add", "make the new disc in the drive a catalogue album",
                              "mevractl cd add --match 2 --rip", [&] { add_disc(ctx, add_match, add_rip); });
    a->add_option("--match", add_match,
                  "the CD database match whose titles it takes, as 'mevractl cd' numbers them; 0 for "
                  "placeholder titles (default: the first, if any)")
        ->check(CLI::NonNegativeNumber);
    a->add_flag("--rip", add_rip, "queue all its tracks for ripping");

    // As with the other verbs, static storage keeps these alive until the action reads them.
    static int rip_album = 0, rip_track = 0;
    auto* r = verbs.add("rip", "rip a track from its disc (now, or when the disc is put in)",
                        "mevractl rip 12 3", [&] { rip(ctx, rip_album, rip_track); });
    r->add_option("ALBUM", rip_album, "album number")->required();
    r->add_option("TRACK", rip_track, "track number")->required();

    // -1 marks the missing argument, as 0 can be given on purpose; eject then finds the album from
    // the drive.
    static int eject_album = -1;
    auto* e = verbs.add("eject", "eject the disc", "mevractl eject", [&] { eject(ctx, eject_album); });
    e->add_option("ALBUM", eject_album, "the disc's album (default: the one it was identified as)");
}
