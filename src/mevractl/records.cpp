/*
 * Turns catalogue entries and lists of tracks into JSON, and draws tables of lists from that same
 * JSON, so both outputs agree. list_json() loads the albums of a list into the cache, then builds
 * one record per entry with track_json(); print_list() prints the result or reads the table cells
 * back out of it. The remaining functions check numbers from the command line and format times. An
 * unanswered album read ends the verb before any of the list is printed.
 */
#include "mevractl/records.h"

#include <ctime>
#include <iostream>

#include "client/tracks.h"

json track_json(int album, int track, const AlbumEntry* e)
{
    json j = {{"album", album}, {"track", track}};
    // The "known" key is set for a missing track and absent for a found one; print_list()
    // therefore tests whether the key exists, not its value.
    if (!e) {
        j["known"] = false;
        return j;
    }
    j["artist"] = e->artist;
    j["title"] = e->title;
    j["duration"] = e->duration;
    j["seconds"] = std::max(duration_seconds(e->duration), 0);
    j["status"] = status_meaning(e->status);
    j["online"] = e->online != 0;
    j["play_count"] = e->play_count;
    j["last_played"] = e->last_played;
    return j;
}

json album_json(const ClientAlbum& a, bool with_tracks)
{
    const AlbumEntry& h = a.header();
    // Key by key: a braced list copies every value once more, which a
    // whole catalogue's worth of albums feels.
    json j = json::object();
    j["number"] = a.number;
    j["artist"] = h.artist;
    j["title"] = h.title;
    j["duration"] = h.duration;
    j["tracks"] = a.track_count();
    j["online"] = a.online_tracks();
    if (h.last_picked) {
        char id[16];
        // Eight hex digits with leading zeros, so 0x1234 becomes "00001234". A value of 0 leaves
        // the key out.
        snprintf(id, sizeof id, "%8.8lX", static_cast<unsigned long>(h.last_picked));
        j["disc_id"] = id;
    }
    if (with_tracks) {
        j["track_list"] = json::array();
        for (int t = 1; t <= a.track_count(); ++t)
            j["track_list"].push_back(track_json(a.number, t, &a.track(t)));
    }
    return j;
}

json list_json(Context& ctx, const std::vector<ListEntry>& entries, AlbumCache& albums)
{
    std::vector<int> numbers;
    for (const auto& e : entries) numbers.push_back(e.album);
    if (!albums.load(numbers)) ctx.no_answer("ALBUM_READ");
    json list = json::array();
    long total = 0;
    int position = 0;
    for (const auto& e : entries) {
        const AlbumEntry* entry = albums.track(e.album, e.track);
        json t = track_json(e.album, e.track, entry);
        // Unknown tracks are counted too, so the positions shown match those queue_track()
        // accepts.
        t["position"] = ++position;
        if (entry) total += std::max(duration_seconds(entry->duration), 0);
        list.push_back(t);
    }
    return {{"length", entries.size()}, {"total_seconds", total}, {"tracks", list}};
}

void print_list(Context& ctx, const std::vector<ListEntry>& entries, AlbumCache& albums)
{
    json list = list_json(ctx, entries, albums);
    if (ctx.want_json()) {
        ctx.print(list);
        return;
    }
    Table table({">POS", "TRACK", "ARTIST", "TITLE", ">TIME"});
    for (const auto& t : list["tracks"]) {
        int album = t["album"], track = t["track"];
        if (t.contains("known"))
            table.add({std::to_string(t["position"].get<int>()), track_number(album, track),
                       "(not in the catalogue)", "", ""});
        else
            table.add({std::to_string(t["position"].get<int>()), track_number(album, track),
                       t["artist"], t["title"], format_duration(t["seconds"].get<int>())});
    }
    table.print(ctx.terminal());
    size_t n = entries.size();
    std::cout << n << " track" << (n == 1 ? "" : "s") << ", "
              << format_duration(list["total_seconds"].get<long>()) << "\n";
}

void check_album_number(int album)
{
    // Both ranges include their ends: 9000 and 9019 pass, 8999 and 9020 do not.
    if ((album < 1 || album > CATALOGUE_LAST) && (album < 9000 || album > 9019))
        usage_error("no album can have the number " + std::to_string(album) +
                    " (albums are 1.." + std::to_string(CATALOGUE_LAST) + ", temporary ones 9000..9019)");
}

void check_track_numbers(int album, int track)
{
    // The album goes first, so when both numbers are wrong the message is about the album.
    check_album_number(album);
    if (track < 1 || track > MAX_TRACKS)
        usage_error("no track can have the number " + std::to_string(track) + " (tracks are 1..99)");
}

std::string local_time(long long seconds)
{
    // Without this, 0 would be shown as a date around the start of 1970.
    if (seconds == 0) return "-";
    time_t t = static_cast<time_t>(seconds);
    tm local;
    localtime_r(&t, &local);
    char out[32];
    strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &local);
    return out;
}
