// The CD drive: cd, rip, eject.
#include <cstdio>
#include <iostream>

#include "client/albums.h"
#include "client/disc.h"
#include "mevractl/records.h"
#include "mevractl/verbs.h"

namespace {

std::string disc_id_text(uint32_t id)
{
    char out[16];
    snprintf(out, sizeof out, "%8.8X", id);
    return out;
}

// The disc in the drive: whether there is one and what it is, from the
// server when it can be asked, else from album 0 and the catalogue.
struct Drive {
    DiscInfo disc;
    bool known_present = false;  // the server said whether a disc is in
    int ident_p3 = 0;
};

Drive read_drive(Context& ctx, std::vector<ClientAlbum>& catalogue)
{
    Drive d;
    DriveReport report;
    if (ask_drive(ctx.server(), report, ctx.settings.timeout_ms) != Answer::received) ctx.no_answer("GET_MODE");
    if (!read_catalogue(ctx.server(), catalogue, ctx.settings.timeout_ms)) ctx.no_answer("ALBUM_READ");
    if (!read_disc(ctx.server(), catalogue, d.disc, ctx.settings.timeout_ms)) ctx.no_answer("ALBUM_READ");
    if (report.asked) {
        d.known_present = true;
        d.disc.present = report.disc;
        if (report.disc) {
            d.disc.disc_id = report.disc_id;
            d.disc.album = report.album;
            d.ident_p3 = report.ident_p3;
        }
    }
    return d;
}

void cd(Context& ctx)
{
    std::vector<ClientAlbum> catalogue;
    Drive drive = read_drive(ctx, catalogue);
    const DiscInfo& disc = drive.disc;
    const ClientAlbum* known = nullptr;
    for (const auto& a : catalogue)
        if (a.number == disc.album) known = &a;
    if (ctx.want_json()) {
        json j = {{"disc", disc.present}, {"asked", drive.known_present}};
        if (disc.present) {
            j["disc_id"] = disc_id_text(disc.disc_id);
            j["tracks"] = disc.toc.track_count();
            j["duration"] = disc.toc.entries.empty() ? "" : disc.toc.header().duration;
            json durations = json::array();
            for (int t = 1; t <= disc.toc.track_count(); ++t) durations.push_back(disc.toc.track(t).duration);
            j["track_durations"] = durations;
            j["album"] = known ? album_json(*known, false) : json(nullptr);
            if (!known && drive.ident_p3 >= 1000 - 16) j["freedb_result"] = drive.ident_p3 - 1000;
        }
        ctx.print(j);
        return;
    }
    if (!disc.present) {
        std::cout << "no disc in the drive\n";
        return;
    }
    if (!drive.known_present)
        std::cerr << "mevractl: the console holds the mode, so the server cannot be asked whether the "
                     "disc is still in the drive; this is the last disc it read\n";
    std::cout << "disc " << disc_id_text(disc.disc_id) << ": " << disc.toc.track_count() << " tracks, "
              << format_duration(disc.toc.entries.empty() ? 0 : std::max(duration_seconds(disc.toc.header().duration), 0))
              << "\n";
    if (known)
        std::cout << "album " << album_number(known->number) << " " << known->header().artist << " - "
                  << known->header().title << " (" << known->online_tracks() << "/" << known->track_count()
                  << " tracks ripped)\n";
    else
        std::cout << "not in the catalogue\n";
    Table table({">TRACK", ">TIME", "TITLE"});
    for (int t = 1; t <= disc.toc.track_count(); ++t)
        table.add({std::to_string(t), format_duration(std::max(duration_seconds(disc.toc.track(t).duration), 0)),
                   known && known->has_track(t) ? known->track(t).title : ""});
    table.print(ctx.terminal());
}

void rip(Context& ctx, int album, int track)
{
    check_track_numbers(album, track);
    auto reply = new_message();
    ctx.ask(RET_QUEUE, album, track, "", *reply);
    if (ctx.want_json())
        ctx.print({{"album", album}, {"track", track}, {"queued", true}});
    else
        std::cout << "queued " << track_number(album, track)
                  << " for ripping; it starts when its disc is in the drive\n";
}

void eject(Context& ctx, int album)
{
    if (album < 0) {
        // The disc's own album lets the server give up a temporary album
        // that held it.
        std::vector<ClientAlbum> catalogue;
        Drive drive = read_drive(ctx, catalogue);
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
    verbs.add("cd", "the disc in the server's drive and the album it was identified as", "mevractl cd",
              [&] { cd(ctx); });

    static int rip_album = 0, rip_track = 0;
    auto* r = verbs.add("rip", "rip a track from its disc (now, or when the disc is put in)",
                        "mevractl rip 12 3", [&] { rip(ctx, rip_album, rip_track); });
    r->add_option("ALBUM", rip_album, "album number")->required();
    r->add_option("TRACK", rip_track, "track number")->required();

    static int eject_album = -1;
    auto* e = verbs.add("eject", "eject the disc", "mevractl eject", [&] { eject(ctx, eject_album); });
    e->add_option("ALBUM", eject_album, "the disc's album (default: the one it was identified as)");
}
