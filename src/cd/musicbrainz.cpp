#include "cd/musicbrainz.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include "cd/http_get.h"
#include "cd/lookup_codes.h"
#include "cd/match_file.h"
#include "cd/musicbrainz_id.h"
#include "cd/utf8_text.h"
#include "server/atomic_file.h"
#include "server/clock.h"
#include "server/config.h"
#include "server/log.h"

using nlohmann::json;

namespace {

constexpr const char* default_musicbrainz_url = "https://musicbrainz.org";
constexpr const char* default_coverart_url = "https://coverartarchive.org";
constexpr long answer_ms = 20000;           // the disc id's answer, the turn's wait included,
                                            // unless MUSICBRAINZ_TIMEOUT gives other seconds
constexpr size_t answer_max = 1024 * 1024;  // a disc id's answer: a few dozen releases at most
constexpr long art_ms = 20000;              // every cover of one lookup together
constexpr size_t art_max = 4 * 1024 * 1024;
constexpr long turn_ms = 1000;              // the service's rule: one request a second
constexpr size_t value_piece = 200;         // an entry line stays short; longer values go on
constexpr const char* stamp_file = "Local/musicbrainz.stamp";

long wall_ms()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000;
}

// The time of this lookup's request, noted when it is sent and again
// when its answer has come: the next waits a second from the later, so
// that requests reach the service a second apart however long the way.
void note_turn()
{
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", wall_ms());
    write_file_atomically(stamp_file, text, static_cast<size_t>(n), 0666);
}

// Waits until a second has passed since the last request any lookup sent.
// The time is kept in a file because every lookup is a child of its own; a
// stamp from the future (the clock set back) costs one second at most.
void wait_turn()
{
    long last = 0;
    if (FILE* f = fopen(stamp_file, "r")) {
        if (fscanf(f, "%ld", &last) != 1) last = 0;
        fclose(f);
    }
    long wait = last + turn_ms - wall_ms();
    if (wait > turn_ms) wait = turn_ms;
    if (wait > 0) poll(nullptr, 0, static_cast<int>(wait));
    note_turn();
}

std::string text_of(const json& j, const char* key)
{
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// An artist credit as the service writes it out: names joined by their
// join phrases ("A feat. B").
std::string credit_of(const json& j)
{
    auto it = j.find("artist-credit");
    if (it == j.end() || !it->is_array()) return "";
    std::string out;
    for (const json& c : *it) {
        if (!c.is_object()) continue;
        out += text_of(c, "name") + text_of(c, "joinphrase");
    }
    return out;
}

const json* medium_of(const json& release, const std::string& disc_id, int tracks)
{
    auto media = release.find("media");
    if (media == release.end() || !media->is_array()) return nullptr;
    for (const json& m : *media) {
        auto discs = m.find("discs");
        if (discs == m.end() || !discs->is_array()) continue;
        for (const json& d : *discs)
            if (d.is_object() && text_of(d, "id") == disc_id) return &m;
    }
    for (const json& m : *media) {
        auto t = m.find("tracks");
        if (t != m.end() && t->is_array() && static_cast<int>(t->size()) == tracks) return &m;
    }
    return nullptr;
}

bool is_compilation(const std::string& artist) { return artist.rfind("Various", 0) == 0; }

// A value as an entry holds it: one line, the database's escapes.
std::string escaped(const std::string& value)
{
    std::string out;
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c != '\r') out += c;
    }
    return out;
}

// KEY=value lines, a long value continued on further lines of the key and
// never cut inside a character or an escape.
void add_value(std::string& out, const std::string& key, const std::string& value)
{
    std::string rest = escaped(value);
    do {
        size_t n = utf8_prefix(rest, value_piece);
        if (n < rest.size() && n > 0 && rest[n - 1] == '\\') {
            size_t slashes = 0;
            while (slashes < n && rest[n - 1 - slashes] == '\\') ++slashes;
            if (slashes % 2) --n;
        }
        if (n == 0) n = rest.size();
        out += key + "=" + rest.substr(0, n) + "\n";
        rest.erase(0, n);
    } while (!rest.empty());
}

bool save(const char* name, const std::string& text)
{
    if (write_file_atomically(name, text.data(), text.size(), 0666) == WriteResult::ok) return true;
    mevralog("Cannot open %s", name);
    return false;
}

bool is_image(const std::string& data)
{
    static const unsigned char jpeg[] = {0xff, 0xd8, 0xff};
    static const unsigned char png[] = {0x89, 'P', 'N', 'G'};
    return (data.size() > sizeof jpeg && memcmp(data.data(), jpeg, sizeof jpeg) == 0) ||
           (data.size() > sizeof png && memcmp(data.data(), png, sizeof png) == 0);
}

// The front covers of the releases saved as matches first.., as far as the
// art's time allows; a release without one simply has none.
void fetch_covers(const std::vector<MusicBrainzRelease>& releases, int first)
{
    std::string base = cfg_or("COVERART_URL", default_coverart_url);
    int64_t seconds = cfg_integer("MUSICBRAINZ_TIMEOUT");
    long deadline = monotonic_ms() + (seconds > 0 && seconds <= 20 ? seconds * 1000 : art_ms);
    for (size_t i = 0; i < releases.size(); ++i) {
        if (!releases[i].front) continue;
        if (monotonic_ms() >= deadline) {
            mevralog("Cover Art Archive timeout");
            return;
        }
        HttpAnswer a = http_get(base, "/release/" + releases[i].id + "/front-500", art_max, deadline, "image/*");
        if (a.outcome != HttpOutcome::ok) {
            if (a.outcome != HttpOutcome::not_found)
                mevralog("No cover from the Cover Art Archive for %s (status %d)", releases[i].id.c_str(), a.status);
            continue;
        }
        if (!is_image(a.body)) {
            mevralog("Cover of %s is neither JPEG nor PNG", releases[i].id.c_str());
            continue;
        }
        char name[64];
        match_cover_name(name, sizeof name, first + static_cast<int>(i));
        save(name, a.body);
    }
}

}  // namespace

bool musicbrainz_wanted() { return strcmp(cfg_or("MUSICBRAINZ_URL", default_musicbrainz_url), "none") != 0; }

bool parse_discid_answer(const std::string& body, const std::string& disc_id, int tracks,
                         std::vector<MusicBrainzRelease>& releases)
{
    releases.clear();
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    auto list = j.find("releases");
    if (list == j.end() || !list->is_array()) return false;
    for (const json& r : *list) {
        if (!r.is_object()) return false;
        const json* medium = medium_of(r, disc_id, tracks);
        if (!medium) continue;
        MusicBrainzRelease out;
        out.id = text_of(r, "id");
        out.title = text_of(r, "title");
        out.artist = credit_of(r);
        std::string date = text_of(r, "date");
        if (date.size() >= 4) out.year = date.substr(0, 4);
        auto art = r.find("cover-art-archive");
        if (art != r.end() && art->is_object() && art->contains("front") && (*art)["front"].is_boolean())
            out.front = (*art)["front"].get<bool>();
        for (const json& t : (*medium)["tracks"]) {
            if (!t.is_object()) continue;
            std::string title = text_of(t, "title");
            if (title.empty() && t.contains("recording") && t["recording"].is_object())
                title = text_of(t["recording"], "title");
            out.track_titles.push_back(title);
            std::string artist = credit_of(t);
            out.track_artists.push_back(artist.empty() ? out.artist : artist);
        }
        if (out.id.empty()) continue;
        releases.push_back(std::move(out));
    }
    return true;
}

std::string release_entry(const MusicBrainzRelease& r, int64_t cddb_id, const std::string& disc_id)
{
    char id[16];
    snprintf(id, sizeof id, "%8.8lx", static_cast<unsigned long>(cddb_id));
    std::string e = std::string("210 ") + MUSICBRAINZ_CATEGORY + " " + id +
                    " CD database entry follows (until terminating `.')\n# xmcd\n#\n";
    e += "# MusicBrainz release: " + r.id + "\n# MusicBrainz disc id: " + disc_id + "\n#\n";
    e += std::string("DISCID=") + id + "\n";
    add_value(e, "DTITLE", r.artist + " / " + r.title);
    add_value(e, "DYEAR", r.year);
    add_value(e, "DGENRE", "");
    bool compilation = is_compilation(r.artist);
    for (size_t t = 0; t < r.track_titles.size(); ++t) {
        const std::string& artist = r.track_artists[t];
        bool own = compilation && !artist.empty() && artist != r.artist;
        add_value(e, "TTITLE" + std::to_string(t), own ? artist + " / " + r.track_titles[t] : r.track_titles[t]);
    }
    e += "EXTD=\n";
    for (size_t t = 0; t < r.track_titles.size(); ++t) e += "EXTT" + std::to_string(t) + "=\n";
    e += "PLAYORDER=\n.\n";
    return e;
}

int musicbrainz(const DiscToc& toc, int64_t cddb_id, int first)
{
    std::string disc_id = musicbrainz_disc_id(toc);
    if (disc_id.empty()) return 0;
    std::string base = cfg_or("MUSICBRAINZ_URL", default_musicbrainz_url);
    int64_t seconds = cfg_integer("MUSICBRAINZ_TIMEOUT");
    long deadline = monotonic_ms() + (seconds > 0 && seconds <= 20 ? seconds * 1000 : answer_ms);
    wait_turn();
    HttpAnswer a = http_get(base, "/ws/2/discid/" + disc_id + "?inc=recordings+artist-credits&fmt=json", answer_max,
                            deadline, "application/json");
    note_turn();
    switch (a.outcome) {
    case HttpOutcome::ok: break;
    case HttpOutcome::not_found: return 0;  // the service's word for a disc id it does not know
    case HttpOutcome::unreachable:
        mevralog("MusicBrainz not reached at %s", base.c_str());
        return MUSICBRAINZ_UNREACHABLE;
    case HttpOutcome::timed_out: mevralog("MusicBrainz timeout"); return MUSICBRAINZ_TIMEOUT;
    case HttpOutcome::too_long: mevralog("MusicBrainz answer too long"); return MUSICBRAINZ_TOO_LONG;
    case HttpOutcome::bad_status:
        mevralog("MusicBrainz answer not understood (status %d)", a.status);
        return MUSICBRAINZ_MALFORMED;
    }
    std::vector<MusicBrainzRelease> releases;
    if (!parse_discid_answer(a.body, disc_id, toc.tracks, releases)) {
        mevralog("MusicBrainz answer not understood (status %d)", a.status);
        return MUSICBRAINZ_MALFORMED;
    }
    int saved = 0;
    for (const MusicBrainzRelease& r : releases) {
        if (first + saved > 99) break;
        char name[64];
        match_file_name(name, sizeof name, first + saved);
        if (!save(name, release_entry(r, cddb_id, disc_id))) break;
        ++saved;
    }
    releases.resize(static_cast<size_t>(saved));
    fetch_covers(releases, first);
    return saved;
}
