#include "client/cddb_entry.h"

#include <cstdlib>

#include "cd/utf8_text.h"

namespace {

// A value with the database's escapes undone; a line break or tab inside
// a title becomes a blank, as an album entry holds one line.
std::string unescape(const std::string& value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        char next = value[++i];
        out += next == 'n' || next == 't' ? ' ' : next;
    }
    return out;
}

// Without the blanks around it: the server takes trailing blanks off what
// it reads from an album file, and a title of blanks only would become the
// empty title that ends an album.
std::string trimmed(const std::string& text)
{
    size_t from = text.find_first_not_of(" \t\r");
    if (from == std::string::npos) return "";
    return text.substr(from, text.find_last_not_of(" \t\r") - from + 1);
}

// "Artist / Title" split at its first " / "; without one the text is both,
// the database's rule for an entry by one artist named like the album.
void split_artist(const std::string& text, std::string& artist, std::string& title)
{
    size_t slash = text.find(" / ");
    if (slash == std::string::npos) {
        artist = title = trimmed(text);
        return;
    }
    artist = trimmed(text.substr(0, slash));
    title = trimmed(text.substr(slash + 3));
}

bool is_compilation(const std::string& artist) { return artist.rfind("Various", 0) == 0; }

// How the server marks a MusicBrainz release among the matches.
const std::string musicbrainz_category = "musicbrainz";
const std::string release_comment = "# MusicBrainz release:";

}  // namespace

std::string CddbEntry::track_title(int t) const
{
    return t >= 1 && t <= static_cast<int>(track_titles.size()) ? track_titles[static_cast<size_t>(t - 1)] : "";
}

std::string CddbEntry::track_artist(int t) const
{
    if (t >= 1 && t <= static_cast<int>(track_artists.size()) && !track_artists[static_cast<size_t>(t - 1)].empty())
        return track_artists[static_cast<size_t>(t - 1)];
    return artist;
}

CddbEntry parse_cddb_entry(const std::vector<std::string>& lines)
{
    CddbEntry entry;
    if (lines.empty() || lines[0].rfind("210 ", 0) != 0) return entry;
    entry.found = true;
    size_t word = lines[0].find_first_not_of(' ', 4);
    if (word != std::string::npos) entry.category = lines[0].substr(word, lines[0].find(' ', word) - word);
    entry.source = entry.category == musicbrainz_category ? "musicbrainz" : "cddb";
    std::string whole;
    for (const std::string& line : lines) whole += line + "\n";
    bool utf8 = valid_utf8(whole);
    // A long value is continued on further lines of the same key.
    std::string disc_title;
    std::vector<std::string> tracks;
    for (size_t i = 1; i < lines.size() && lines[i] != "."; ++i) {
        const std::string line = utf8 ? lines[i] : as_utf8(lines[i]);
        if (entry.source == "musicbrainz" && line.rfind(release_comment, 0) == 0)
            entry.release = trimmed(line.substr(release_comment.size()));
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "DTITLE") {
            disc_title += value;
        } else if (key == "DYEAR") {
            entry.year += value;
        } else if (key.rfind("TTITLE", 0) == 0 && key.size() > 6) {
            char* end;
            long t = strtol(key.c_str() + 6, &end, 10);
            if (*end || t < 0 || t >= 99) continue;
            if (tracks.size() <= static_cast<size_t>(t)) tracks.resize(static_cast<size_t>(t) + 1);
            tracks[static_cast<size_t>(t)] += value;
        }
    }
    split_artist(unescape(disc_title), entry.artist, entry.title);
    entry.year = trimmed(entry.year);
    bool compilation = is_compilation(entry.artist);
    for (const std::string& raw : tracks) {
        std::string text = unescape(raw), artist, title = trimmed(text);
        if (compilation && text.find(" / ") != std::string::npos) split_artist(text, artist, title);
        entry.track_titles.push_back(title);
        entry.track_artists.push_back(artist);
    }
    return entry;
}
