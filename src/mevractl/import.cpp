// import: a library tree becomes catalogue albums, one per folder of audio
// files, their tracks converted on every core into the server's Media
// directory, each album announced with ALBUM_WRITE and its cover sent with
// ART_WRITE.  Albums the catalogue already holds are passed over.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "client/albums.h"
#include "client/art.h"
#include "client/root_config.h"
#include "mevractl/album_cover.h"
#include "mevractl/album_plan.h"
#include "mevractl/import_jobs.h"
#include "mevractl/import_report.h"
#include "mevractl/import_progress.h"
#include "mevractl/library_scan.h"
#include "mevractl/records.h"
#include "mevractl/verbs.h"

namespace {

struct Options {
    std::string dir, artist, title;
    bool dry_run = false;
    bool again = false;
    int jobs = 0;
};

// Set by on_interrupt on SIGINT or SIGTERM and polled by import's loop, which does the stopping
// and tidying itself, since very little may be called from a signal handler.
std::atomic<bool> interrupted{false};
extern "C" void on_interrupt(int) { interrupted = true; }

std::string media_directory(Context& ctx)
{
    std::string root = ctx.settings.root;
    if (root.empty())
        if (const char* m = getenv("MEVRA"); m && *m) root = m;
    if (root.empty())
        usage_error("import writes the tracks into the server's Media directory: give the server's root "
                    "with --root DIR (or $MEVRA)");
    RootConfig cfg;
    std::string error;
    if (!read_root_config(root, cfg, error)) usage_error("--root: " + error);
    std::string media = find_media_dir(root, cfg, error);
    if (media.empty())
        refuse("the server's Media directory is not reachable (" + error +
               "); import runs on the server's machine, or where its Media directory is shared");
    return media;
}

// Every album folder's readable files with their tags, read on every core;
// the others go into skipped.
std::vector<PlannedAlbum> plan_library(const Options& o, int jobs, Outcome& outcome)
{
    std::vector<std::string> unreadable;
    auto folders = scan_library(o.dir, unreadable);
    for (const auto& u : unreadable) outcome.skipped.push_back({u, "the folder cannot be read"});
    struct Probe {
        SourceTrack track;
        std::string error;
        bool ok = false;
    };
    // One flat list, so that the cores share files rather than folders and a single large folder
    // is still read in parallel. The pointers stay good because folders is not resized after this.
    std::vector<std::pair<size_t, const FolderFile*>> files;
    for (size_t a = 0; a < folders.size(); ++a)
        for (const auto& f : folders[a].files) files.push_back({a, &f});
    std::vector<Probe> probes(files.size());
    // Every job writes its own element of probes, sized beforehand, so no lock is needed. A
    // failure is kept in ok and error and reported later, because outcome is shared and has no
    // lock.
    run_parallel(files.size(), jobs, [&](size_t i) {
        Probe& p = probes[i];
        p.ok = probe_audio(files[i].second->path, p.track.audio, p.error);
        if (p.ok) p.track.tags = read_tags(files[i].second->path);
        p.track.folder_disc = files[i].second->folder_disc;
    });
    std::vector<std::vector<SourceTrack>> readable(folders.size());
    for (size_t i = 0; i < files.size(); ++i) {
        if (probes[i].ok)
            readable[files[i].first].push_back(std::move(probes[i].track));
        else
            outcome.skipped.push_back({files[i].second->path, "libsndfile cannot read it: " + probes[i].error});
    }
    std::vector<PlannedAlbum> albums;
    for (size_t a = 0; a < folders.size(); ++a) {
        if (readable[a].empty()) continue;
        PlannedAlbum album = plan_album(folders[a], std::move(readable[a]), o.artist, o.title);
        if (album.tracks.size() > static_cast<size_t>(MAX_TRACKS)) {
            outcome.not_made.push_back({{"folder", album.label},
                                        {"reason", std::to_string(album.tracks.size()) +
                                                       " tracks: an album holds at most 99"}});
            continue;
        }
        albums.push_back(std::move(album));
    }
    return albums;
}

// Counts the blocks open to ordinary users, f_bavail, so a reserve kept for root is not promised:
// 1000 blocks of 4096 bytes give 4096000. Both factors are widened first so that the product is
// worked out in 64 bits. -1 means unknown, and import then goes ahead without its space check.
int64_t free_bytes(const std::string& dir)
{
    struct statvfs st;
    if (statvfs(dir.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// snprintf cuts a text too long for its field and still ends it with a zero. import passes online
// as 1 for tracks and 0 for the album's own entry.
AlbumEntry make_entry(const std::string& artist, const std::string& title, long seconds, int online)
{
    AlbumEntry e{};
    snprintf(e.artist, sizeof e.artist, "%s", artist.c_str());
    snprintf(e.title, sizeof e.title, "%s", title.c_str());
    snprintf(e.duration, sizeof e.duration, "%s", entry_duration(seconds).c_str());
    e.status = '-';
    e.online = online;
    return e;
}

// Zero-padded to four and two digits: album 7, track 3 gives /0007_03.wav under media. track
// counts from 1.
std::string track_file(const std::string& media, int album, int track)
{
    char name[32];
    snprintf(name, sizeof name, "/%4.4d_%2.2d.wav", album, track);
    return media + name;
}

// The first free catalogue number from first on, then from 1; 0 when the
// catalogue is full.
int free_album(Context& ctx, int first)
{
    auto reply = new_message();
    ctx.ask(ALBUM_NEW, first, 0, "", *reply);
    // Asked again only when the first search did not start at 1 already: if nothing is free from
    // 13 on, 1 is tried next, so free numbers lower down are used too.
    if (reply->p2 == 0 && first > 1) ctx.ask(ALBUM_NEW, 1, 0, "", *reply);
    return static_cast<int>(reply->p2);
}

// A failing unlink is ignored, since import also passes names that a rename has already moved
// away.
void remove_files(const std::vector<std::string>& paths)
{
    for (const auto& p : paths) unlink(p.c_str());
}

// Plans first and writes later. The tree is read and planned, albums already known are sorted out,
// and the catalogue's room and the disk space are checked before the first conversion starts, so
// those refusals leave nothing behind. Then Conversions works through all the tracks in the
// background while the loop takes the albums in the same order: wait for the tracks, ask for a
// number, rename the files, write the album, send the cover. A dry run returns before the
// conversions.
void import(Context& ctx, const Options& o)
{
    struct stat st;
    if (stat(o.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) usage_error("no folder " + o.dir);
    std::string media = o.dry_run ? "" : media_directory(ctx);
    const int jobs = o.jobs > 0 ? o.jobs : available_cores();

    Outcome outcome;
    auto albums = plan_library(o, jobs, outcome);
    if (albums.empty() && outcome.not_made.empty()) {
        print_summary(ctx, outcome, o.dry_run);
        refuse("no audio files in " + o.dir);
    }

    // What the catalogue holds already, by what makes an album the same.
    struct Known {
        int number;         // the catalogue's album, 0 for one of this import
        std::string label;  // the folder it is made from, for one of this import
    };
    std::map<std::string, Known> known;
    // Stays null only in a dry run that finds no server. known then starts empty and the room
    // check is skipped, but doubles within the tree are still found.
    Connection* server = nullptr;
    std::unique_ptr<Connection> spare;
    if (o.dry_run) {
        spare = ctx.try_open_another();
        server = spare.get();
        if (!server)
            std::cerr << "mevractl: no server at " << ctx.address()
                      << ": albums already in the catalogue are not looked for\n";
    } else {
        server = &ctx.server();
    }
    size_t catalogue_size = 0;
    if (server) {
        std::vector<ClientAlbum> catalogue;
        if (!read_catalogue(*server, catalogue, ctx.settings.timeout_ms)) ctx.no_answer("ALBUM_READ");
        catalogue_size = catalogue.size();
        for (const auto& a : catalogue) {
            std::vector<std::string> titles;
            for (int t = 1; t <= a.track_count(); ++t) titles.push_back(a.track(t).title);
            known.emplace(album_identity(a.header().artist, a.header().title, titles), Known{a.number, ""});
        }
    }
    // Points into albums, which must not change or move while make is in use.
    std::vector<const PlannedAlbum*> make;
    for (const auto& a : albums) {
        std::string id = album_identity(a);
        auto it = known.find(id);
        // --again lets a match with the catalogue through, but not one with number 0, which is a
        // folder of this import. If folders A and B both match album 12, --again makes A, whose
        // entry then replaces 12 with 0, and passes B over as the same as A.
        if (it != known.end() && (!o.again || it->second.number == 0)) {
            json p = {{"folder", a.label}, {"artist", a.artist}, {"title", a.title}};
            if (it->second.number)
                p["album"] = it->second.number;
            else
                p["same_as"] = it->second.label;
            outcome.passed_over.push_back(p);
            continue;
        }
        // A second folder of the same album in this tree is passed over too.
        known[id] = Known{0, a.label};
        make.push_back(&a);
    }

    // The min keeps the unsigned subtraction from wrapping below zero; a full catalogue gives room
    // 0.
    size_t room = static_cast<size_t>(CATALOGUE_LAST) - std::min<size_t>(catalogue_size, CATALOGUE_LAST);
    if (server && make.size() > room)
        refuse("the catalogue holds at most " + std::to_string(CATALOGUE_LAST) + " albums and has room for " +
               std::to_string(room) + " more, but this import would make " + std::to_string(make.size()) +
               ": nothing was imported (import part of the tree, or delete albums first)");
    int64_t bytes = 0;
    size_t file_count = 0;
    for (const PlannedAlbum* a : make)
        for (const auto& t : a->tracks) {
            bytes += track_file_bytes(t.source.audio);
            ++file_count;
        }

    if (o.dry_run) {
        if (!ctx.want_json()) print_plan(make);
        for (const PlannedAlbum* a : make) outcome.made.push_back(planned_json(*a));
        print_summary(ctx, outcome, true);
        return;
    }
    if (int64_t space = free_bytes(media); space >= 0 && space < bytes)
        refuse("the import needs " + std::to_string(bytes >> 20) + " MB in " + media + " and " +
               std::to_string(space >> 20) + " MB are free: nothing was imported");

    // Converted under hidden names and renamed when the album is made, so
    // the DJ never finds a half-written track.
    std::vector<Conversions::Item> items;
    for (const PlannedAlbum* a : make)
        for (const auto& t : a->tracks) {
            Conversions::Item it;
            it.source = t.source.audio;
            // The process id keeps two imports on one machine apart, and the item's own index
            // keeps the tracks apart. Writing into media itself keeps the later rename within one
            // directory, where it changes the name without copying.
            it.out_path = media + "/.import-" + std::to_string(getpid()) + "-" + std::to_string(items.size()) + ".wav";
            items.push_back(std::move(it));
        }
    struct sigaction sa{}, old_int{}, old_term{};
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);

    ImportProgress bar(isatty(STDERR_FILENO) == 1 && !ctx.want_json(), file_count, bytes);
    Conversions work(std::move(items), jobs);
    // What was converted for albums not made goes, however the import ends;
    // the tracks of those made were renamed, so their hidden names are gone.
    struct Cleanup {
        Conversions& work;
        ~Cleanup()
        {
            // finish comes first: a conversion still running could otherwise write its file after
            // the unlink. cleanup is declared after work, so it is destroyed while work still
            // exists.
            work.finish();
            for (size_t i = 0; i < work.size(); ++i) unlink(work.item(i).out_path.c_str());
        }
    } cleanup{work};
    size_t next_item = 0;
    int last_number = 0;
    bool full = false;
    for (const PlannedAlbum* a : make) {
        // Items were queued in the order of make, so this album owns first to next_item - 1:
        // albums of 3 and 2 tracks own items 0-2 and 3-4. next_item moves on before any continue,
        // or a skipped album would shift all those after it.
        size_t first = next_item;
        next_item += a->tracks.size();
        // Waits at most 200 ms at a time, so that the bar moves and an interrupt is noticed during
        // a long conversion.
        for (size_t i = first; i < next_item && !interrupted; ++i)
            while (!interrupted && !work.wait_for(i, 200)) bar.update(work.files_done(), work.bytes_done());
        if (interrupted || full) {
            outcome.not_made.push_back({{"folder", a->label}, {"reason", full ? "the catalogue is full" : "interrupted"}});
            continue;
        }
        bar.update(work.files_done(), work.bytes_done());

        ClientAlbum album;
        // Entry 0 is the album's own and is filled in below, once the total time is known; track n
        // is entry n.
        album.entries.push_back(AlbumEntry{});
        std::vector<std::string> kept;
        long total = 0;
        for (size_t i = first; i < next_item; ++i) {
            const auto& it = work.item(i);
            const PlannedTrack& t = a->tracks[i - first];
            // A failed file costs only its own track. Later ones move up, as entries and kept grow
            // together: if the second of three fails, the third becomes track 2.
            if (it.frames < 0) {
                outcome.skipped.push_back({t.source.audio.path, it.error});
                unlink(it.out_path.c_str());
                continue;
            }
            // Rounds to the nearest second: 10.4 s gives 10, 10.6 s gives 11. total adds the
            // rounded values, so it equals the sum of the tracks' own times.
            long seconds = static_cast<long>((it.frames + TRACK_RATE / 2) / TRACK_RATE);
            total += seconds;
            album.entries.push_back(make_entry(t.artist, t.title, seconds, 1));
            kept.push_back(it.out_path);
        }
        if (kept.empty()) {
            outcome.not_made.push_back({{"folder", a->label}, {"reason", "none of its files could be converted"}});
            continue;
        }
        album.entries[0] = make_entry(a->artist, a->title, total, 0);
        // The search starts after the last album made, at 1 for the first, so a tree's albums get
        // rising numbers until free_album has to turn back to 1.
        int number = free_album(ctx, last_number + 1);
        if (number == 0) {
            full = true;
            remove_files(kept);
            outcome.not_made.push_back({{"folder", a->label}, {"reason", "the catalogue is full"}});
            continue;
        }
        album.number = number;
        std::vector<std::string> finals;
        std::string failed;
        // The files go in place before ALBUM_WRITE, so that the album is not announced while its
        // tracks are still missing.
        for (size_t t = 0; t < kept.size() && failed.empty(); ++t) {
            std::string final_path = track_file(media, number, static_cast<int>(t + 1));
            if (rename(kept[t].c_str(), final_path.c_str()) != 0) {
                failed = "cannot put " + final_path + " in place: " + strerror(errno);
                break;
            }
            chmod(final_path.c_str(), 0666);
            finals.push_back(final_path);
        }
        if (!failed.empty()) {
            remove_files(kept);
            remove_files(finals);
            outcome.not_made.push_back({{"folder", a->label}, {"reason", failed}});
            continue;
        }
        auto reply = new_message();
        ctx.ask(ALBUM_WRITE, number, 0, album_text(album), *reply);
        // Moved on only for an album that was written; after a failed rename the next album's
        // search starts from the same place.
        last_number = number;
        // A cover, or none: a number used before must not show the old one.
        std::string cover_from;
        auto cover = find_cover(*a, cover_from);
        Acked art = write_art(ctx.server(), number, cover, ctx.settings.timeout_ms);
        if (art.outcome == Ack::no_answer) ctx.no_answer("ART_WRITE");

        json j = album_json(album, false);
        j["folder"] = a->label;
        if (a->year) j["year"] = a->year;
        if (!cover.empty()) j["cover"] = art ? cover_from : "refused by the server";
        outcome.made.push_back(j);
        if (!ctx.want_json()) {
            bar.clear();
            std::cout << "album " << album_number(number) << " " << a->artist << " - " << a->title << ": "
                      << kept.size() << " track" << (kept.size() == 1 ? "" : "s") << ", " << format_duration(total)
                      << (cover.empty() ? "" : ", cover") << "\n"
                      << std::flush;
        }
    }
    work.finish();
    bar.clear();
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    // Printed ahead of the refusals below, so that a partial import still lists what was made and
    // what was not.
    print_summary(ctx, outcome, false);
    if (interrupted) refuse("interrupted: the albums listed as made are in the catalogue, nothing else is");
    if (full) refuse("the catalogue is full: the albums listed as not made were not imported");
}

}  // namespace

void add_import_verb(Verbs& verbs)
{
    Context& ctx = verbs.ctx();
    // static, since the parser fills o and the callback reads it after this function has returned.
    static Options o;
    auto* i = verbs.add("import",
                        "make every folder of audio files (FLAC, MP3, Ogg, Opus, WAV, AIFF) under DIR an "
                        "album, with its tags and cover; runs where the server's Media directory is "
                        "reachable (--root)",
                        "mevractl --root /srv/mevra import ~/Music --dry-run",
                        [&] { import(ctx, o); });
    i->add_option("DIR", o.dir, "the library tree, or one album's folder")->required();
    i->add_flag("--dry-run", o.dry_run, "list the albums that would be made, and make none");
    i->add_flag("--again", o.again, "import albums that the catalogue already holds");
    i->add_option("--jobs", o.jobs, "files converted at once (default: the number of cores)")
        ->check(CLI::Range(1, 256));
    i->add_option("--artist", o.artist, "the albums' artist (default: from the tags or the folder name)");
    i->add_option("--album", o.title, "the albums' title (default: from the tags or the folder name)");
}
