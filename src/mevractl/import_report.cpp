/*
 * Turns an import's Outcome into output: one JSON object when JSON is wanted, otherwise lines of
 * text on stdout. import collects most results as JSON records, and print_summary picks fields out
 * of them by key, so a key renamed where a record is built must be renamed here. planned_json and
 * print_plan show the planned albums of a dry run, as JSON and as text.
 */
#include "mevractl/import_report.h"

#include <iostream>

#include "mevractl/records.h"

json planned_json(const PlannedAlbum& a)
{
    json tracks = json::array();
    int n = 0;
    for (const auto& t : a.tracks)
        tracks.push_back({{"track", ++n}, {"disc", t.disc}, {"artist", t.artist}, {"title", t.title},
                          {"file", t.source.audio.path}});
    json j = {{"folder", a.label}, {"artist", a.artist}, {"title", a.title}, {"track_list", tracks}};
    if (a.year) j["year"] = a.year;
    return j;
}

void print_summary(Context& ctx, const Outcome& o, bool dry_run)
{
    if (ctx.want_json()) {
        json skipped = json::array();
        for (const auto& s : o.skipped) skipped.push_back({{"file", s.what}, {"reason", s.why}});
        // The first key tells a plan from a real import: would_make or albums.
        ctx.print({{dry_run ? "would_make" : "albums", o.made},
                   {"passed_over", o.passed_over},
                   {"not_made", o.not_made},
                   {"skipped", skipped}});
        return;
    }
    size_t made = o.made.size();
    std::cout << (dry_run ? "would make " : "made ") << made << " album" << (made == 1 ? "" : "s") << ", passed over "
              << o.passed_over.size() << " already in the catalogue, skipped " << o.skipped.size() << " file"
              << (o.skipped.size() == 1 ? "" : "s") << "\n";
    for (const auto& p : o.passed_over) {
        std::cout << "passed over " << p["folder"].get<std::string>() << ": ";
        // import sets either album or same_as, never both; same_as names an earlier folder of the
        // same tree.
        if (p.contains("album"))
            std::cout << "already album " << album_number(p["album"].get<int>()) << " " << p["artist"].get<std::string>()
                      << " - " << p["title"].get<std::string>() << " (--again imports it anyway)\n";
        else
            std::cout << "the same album as " << p["same_as"].get<std::string>() << "\n";
    }
    for (const auto& n : o.not_made)
        std::cout << "not made " << n["folder"].get<std::string>() << ": " << n["reason"].get<std::string>() << "\n";
    for (const auto& s : o.skipped) std::cout << "skipped " << s.what << ": " << s.why << "\n";
}

void print_plan(const std::vector<const PlannedAlbum*>& make)
{
    for (const PlannedAlbum* a : make) {
        std::cout << a->label << ": " << a->artist << " - " << a->title;
        if (a->year) std::cout << " (" << a->year << ")";
        std::cout << ", " << a->tracks.size() << " track" << (a->tracks.size() == 1 ? "" : "s") << "\n";
        int n = 0;
        // Each file is shown by its path below the album's folder. The + 1 drops the slash, so dir
        // /m/a and path /m/a/cd1/x.wav give cd1/x.wav.
        for (const auto& t : a->tracks)
            std::cout << "  " << ++n << " " << t.artist << " - " << t.title << "  ["
                      << t.source.audio.path.substr(a->dir.size() + 1) << "]\n";
    }
}
