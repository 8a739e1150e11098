/*
 * Turns a folder's tagged files into a planned album. The files are put in playing order first,
 * then the album's artist and title are settled, and last the track fields, which may fall back on
 * the album's artist. Artists and titles pass through field_text, so each is a single line of
 * limited length. The identity key is built from these finished fields.
 */
#include "mevractl/album_plan.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "client/albums.h"

// Control bytes, line feeds included, become spaces, and the ends are trimmed; text of nothing
// else gives "".
std::string field_text(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
    size_t b = out.find_first_not_of(' ');
    size_t e = out.find_last_not_of(' ');
    out = b == std::string::npos ? "" : out.substr(b, e - b + 1);
    if (out.size() > static_cast<size_t>(FIELD_MAX)) {
        // The limit counts bytes, so the cut must not split a UTF-8 character. If out[n], the
        // first byte to go, is a continuation byte, n steps back to the lead byte and the whole
        // character goes: a two-byte letter at FIELD_MAX - 1 leaves FIELD_MAX - 1 bytes.
        size_t n = FIELD_MAX;
        while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
        out.resize(n);
        while (!out.empty() && out.back() == ' ') out.pop_back();
    }
    return out;
}

// "01 - My_Song.flac" gives "My Song": the extension goes, then the leading digits with the
// separators after them. "7th Heaven" keeps its digit because no separator follows it, and
// "99.flac" stays "99" because nothing would be left.
std::string title_from_name(const std::string& path)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    size_t i = 0;
    while (i < name.size() && isdigit(static_cast<unsigned char>(name[i]))) ++i;
    if (i > 0 && i < name.size()) {
        size_t j = i;
        while (j < name.size() && strchr(" .-_", name[j])) ++j;
        if (j > i && j < name.size()) name = name.substr(j);
    }
    std::replace(name.begin(), name.end(), '_', ' ');
    return name;
}

namespace {

// The one value every file that has the tag agrees on, or "".
std::string agreed(const std::vector<SourceTrack>& files, std::string FileTags::*tag, bool all_must_have)
{
    std::string found;
    for (const auto& f : files) {
        std::string v = field_text(f.tags.*tag);
        if (v.empty()) {
            // With all_must_have, a single file lacking the tag spoils the agreement; otherwise
            // such files are skipped.
            if (all_must_have) return "";
            continue;
        }
        if (!found.empty() && v != found) return "";
        found = v;
    }
    return found;
}

std::string folder_name(const std::string& dir)
{
    // Trailing slashes must go first, or the part after the last slash would be empty.
    std::string folder = dir;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder.substr(folder.find_last_of('/') + 1);
}

}  // namespace

PlannedAlbum plan_album(const AlbumFolder& folder, std::vector<SourceTrack> files, const std::string& artist_arg,
                        const std::string& title_arg)
{
    PlannedAlbum album;
    album.dir = folder.dir;
    album.label = folder.label;

    // Order: by disc, then by track numbers where a disc's files all have one.
    std::map<int, std::vector<SourceTrack>> discs;
    for (auto& f : files) {
        // The disc told by the folder beats the tag, and a file with neither goes to disc 1. The
        // map then yields the discs in ascending order.
        int disc = f.folder_disc > 0 ? f.folder_disc : f.tags.disc > 0 ? f.tags.disc : 1;
        discs[disc].push_back(std::move(f));
    }
    std::vector<SourceTrack> ordered;
    for (auto& [disc, list] : discs) {
        // One file without a number leaves its whole disc in the order given. The stable sort
        // keeps files with equal numbers in that order too.
        if (std::all_of(list.begin(), list.end(), [](const SourceTrack& t) { return t.tags.track > 0; }))
            std::stable_sort(list.begin(), list.end(),
                             [](const SourceTrack& a, const SourceTrack& b) { return a.tags.track < b.tags.track; });
        for (auto& t : list) {
            // The copy must come before the move on the next line, which empties t. Both lists end
            // up in the same order.
            album.tracks.push_back({t, disc, "", ""});
            ordered.push_back(std::move(t));
        }
    }

    // The album's artist: the album artist tag (so that a compilation stays
    // one album), else the artist all tracks share, else "Various Artists"
    // for tracks by several, else a folder named "Artist - Album".
    std::string name = folder_name(folder.dir);
    // The split is at the first " - ", so "Artist - Album - Live" gives the title "Album - Live".
    size_t dash = name.find(" - ");
    std::string folder_artist = dash == std::string::npos ? "" : name.substr(0, dash);
    std::string folder_title = dash == std::string::npos ? name : name.substr(dash + 3);
    std::string artist = field_text(artist_arg);
    if (artist.empty()) artist = agreed(ordered, &FileTags::album_artist, false);
    // Every track must carry the same artist here; a lone untagged file sends the choice on to the
    // cases below.
    if (artist.empty()) artist = agreed(ordered, &FileTags::artist, true);
    if (artist.empty()) {
        bool any = std::any_of(ordered.begin(), ordered.end(),
                               [](const SourceTrack& f) { return !field_text(f.tags.artist).empty(); });
        bool compilation = std::any_of(ordered.begin(), ordered.end(),
                                       [](const SourceTrack& f) { return f.tags.compilation; });
        artist = any || compilation ? "Various Artists" : folder_artist;
    }
    if (artist.empty()) artist = "Unknown Artist";
    std::string title = field_text(title_arg);
    if (title.empty()) title = agreed(ordered, &FileTags::album, false);
    if (title.empty()) title = folder_title;
    album.artist = field_text(artist);
    album.title = field_text(title);
    // Tested after the cleaning, since a folder name of blanks only becomes empty there.
    if (album.title.empty()) album.title = "Unknown Album";
    for (const auto& f : ordered)
        if (f.tags.year > 0) {
            album.year = f.tags.year;
            break;
        }

    int number = 0;
    for (auto& t : album.tracks) {
        // Counts on across discs: after a first disc of 10 tracks, an untitled opener of the
        // second is "Track 11".
        ++number;
        t.title = field_text(t.source.tags.title);
        if (t.title.empty()) t.title = field_text(title_from_name(t.source.audio.path));
        // An empty title would end the album where it stands.
        if (t.title.empty()) t.title = "Track " + std::to_string(number);
        t.artist = field_text(t.source.tags.artist);
        if (t.artist.empty()) t.artist = album.artist;
    }
    return album;
}

// The comparison is exact, so letter case and track order matter, while year, disc and track
// artists play no part.
std::string album_identity(const std::string& artist, const std::string& title,
                           const std::vector<std::string>& track_titles)
{
    // Fields hold no line feeds, so a line per field keeps them apart.
    std::string key = artist + "\n" + title + "\n";
    for (const auto& t : track_titles) key += t + "\n";
    return key;
}

std::string album_identity(const PlannedAlbum& album)
{
    std::vector<std::string> titles;
    for (const auto& t : album.tracks) titles.push_back(t.title);
    return album_identity(album.artist, album.title, titles);
}
