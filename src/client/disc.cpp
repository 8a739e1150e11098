/*
 * Finds out which disc the server's drive holds and can turn an uncatalogued one into an album on
 * the server. ask_drive fills a DriveReport, the small predicates after it decode that report, and
 * make_disc_album steers by them before it writes anything. Titles come from match files fetched
 * as text, durations from album 0, and disc_album merges the two without using the connection. No
 * state is kept between calls: everything travels in the arguments and over the connection.
 */
#include "client/disc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cd/match_file.h"
#include "cd/utf8_text.h"
#include "client/modes.h"
#include "client/text_files.h"

namespace {

// The context take_drive works on; it sits on ask_drive's stack, which is enough because
// await_code makes its callbacks before it returns.
struct DriveWait {
    DriveReport* report;
    bool accepted = false;
    uint64_t mode_code;
};

void take_drive(const Message& msg, void* context)
{
    auto* wait = static_cast<DriveWait*>(context);
    // A disc report counts only after the mode's answer arrived with p2 1, so one that came
    // earlier is ignored. A further message with the mode's code sets accepted anew.
    if (msg.code == wait->mode_code) {
        wait->accepted = msg.p2 == 1;
    } else if (wait->accepted && (msg.code == KNOWN_CD || msg.code == EXOCD)) {
        // A second report overwrites the first, so the newest one ahead of GET_PLIST's answer
        // stands.
        wait->report->disc = true;
        wait->report->album = static_cast<int>(msg.p2);
        wait->report->ident_p3 = static_cast<int>(msg.p3);
        // The text is read as hexadecimal; text without leading hex digits gives 0, which
        // album_of_disc treats as no id.
        wait->report->disc_id = static_cast<uint32_t>(strtoul(msg.text, nullptr, 16));
    }
}

}  // namespace

Answer ask_drive(Connection& c, DriveReport& report, int timeout_ms)
{
    report = DriveReport{};
    ModeReport mode;
    if (Answer a = get_mode(c, mode, timeout_ms); a != Answer::received) return a;
    int code = MODE_REQUEST_BASE + mode.mode;
    // Mode 3, for example, becomes code 179 and passes. CD_WAITING is kept out because sending
    // that code names a disc, as make_disc_album does, instead of asking for a mode. These exits
    // return received with asked still false, so callers must test both.
    if (mode.mode == 1 || code == CD_WAITING || code < MODE_REQUEST_BASE || code > 191) return Answer::received;
    // The disc's report follows the mode's answer; GET_PLIST's answer comes
    // after both.
    if (!c.send(code, 0, 0, 0) || !c.send(GET_PLIST, 0, 0, 0)) return Answer::closed;
    DriveWait wait{&report, false, static_cast<uint64_t>(code)};
    auto reply = new_message();
    Answer a = await_code(c, GET_PLIST, *reply, timeout_ms, take_drive, &wait);
    // When the wait fails, report may already hold disc fields, but asked stays false. This wait
    // has its own timeout_ms on top of get_mode's, so the whole call can last longer than
    // timeout_ms.
    report.asked = a == Answer::received && wait.accepted;
    return a;
}

int album_of_disc(const std::vector<ClientAlbum>& albums, uint32_t disc_id)
{
    // Without this, a disc with no id would match the first album whose last_picked is 0. Among
    // albums sharing an id, the first in the vector wins.
    if (disc_id == 0) return 0;
    for (const ClientAlbum& a : albums)
        if (a.number != DISC_ALBUM && static_cast<uint32_t>(a.header().last_picked) == disc_id)
            return a.number;
    return 0;
}

bool read_disc(Connection& c, const std::vector<ClientAlbum>& catalogue, DiscInfo& disc,
               int timeout_ms)
{
    disc = DiscInfo{};
    switch (read_album(c, DISC_ALBUM, disc.toc, timeout_ms)) {
    case AlbumRead::failed: return false;
    case AlbumRead::found: break;
    // Any other result is still an answer: the call returns true with present false, so callers
    // must look at present too.
    default: return true;
    }
    disc.present = true;
    // The header's last_picked word holds the disc id.
    disc.disc_id = static_cast<uint32_t>(disc.toc.header().last_picked);
    disc.album = album_of_disc(catalogue, disc.disc_id);
    return true;
}

bool is_new_disc(const DriveReport& report) { return report.disc && report.album == 0; }

// With the base of 1000, ident_p3 1003 gives 3 matches and 992 gives -8, a failure. A known disc's
// 0 would give -1000, so is_new_disc has to be checked first.
int lookup_result(const DriveReport& report) { return report.ident_p3 - LOOKUP_BASE; }

bool lookup_running(const DriveReport& report)
{
    return is_new_disc(report) && lookup_result(report) == LOOKUP_RUNNING;
}

std::string lookup_failure_text(int result)
{
    switch (result) {
    case -1: return "the CDDB server's host is unknown";
    case -8: return "the CDDB server did not answer the connection";
    case -16: return "the CDDB server ran out of time";
    case MUSICBRAINZ_UNREACHABLE: return "MusicBrainz could not be reached";
    case MUSICBRAINZ_TIMEOUT: return "MusicBrainz did not answer in time";
    case MUSICBRAINZ_TOO_LONG: return "MusicBrainz's answer was too long";
    case MUSICBRAINZ_MALFORMED: return "MusicBrainz's answer was not understood";
    case LOOKUP_LOST: return "the lookup ended without its result";
    case LOOKUP_RUNNING: return "the lookup is still under way";
    // Zero and positive results are no failures and give an empty text.
    default: return result < 0 ? "the CDDB server could not be asked" : "";
    }
}

// A value of 1250 decodes to 250 and is cut to 99; a failure such as -8 becomes 0.
int match_count(const DriveReport& report)
{
    // Any client's CD WAITING answer can set the value, so it is bounded.
    return is_new_disc(report) ? std::clamp(lookup_result(report), 0, MAX_MATCHES) : 0;
}

std::string match_file(int n)
{
    char name[64];
    match_file_name(name, sizeof name, n);
    return name;
}

bool read_matches(Connection& c, int count, std::vector<CddbEntry>& matches, int timeout_ms)
{
    matches.clear();
    std::vector<std::string> lines;
    for (int n = 1; n <= count; ++n) {
        if (!read_text_file(c, match_file(n), lines, timeout_ms)) return false;
        // Entries that were not found are kept as well, so match n is always at index n - 1.
        matches.push_back(parse_cddb_entry(lines));
    }
    return true;
}

namespace {

// Cut where a character ends: a title cut inside one would reach every
// client as an invalid character.
void set_text(char* field, const std::string& text)
{
    copy_field(field, text.data(), utf8_prefix(text, FIELD_MAX));
}

// Only the duration is carried over from album 0; the remaining fields start zeroed.
AlbumEntry fresh_entry(const AlbumEntry& from_toc)
{
    AlbumEntry e{};
    memcpy(e.duration, from_toc.duration, sizeof e.duration);
    e.status = '-';
    return e;
}

}  // namespace

// Entry 0 is the header and entry t is track t, which the push order below must keep. An empty toc
// gives an empty album, since there is no header to read. The album's number is left for the
// caller to set.
ClientAlbum disc_album(const ClientAlbum& toc, uint32_t disc_id, const CddbEntry* match)
{
    ClientAlbum album;
    if (toc.entries.empty()) return album;
    char placeholder[32];
    snprintf(placeholder, sizeof placeholder, "Disc %8.8X", disc_id);
    AlbumEntry header = fresh_entry(toc.header());
    set_text(header.artist, match && !match->artist.empty() ? match->artist : std::string(toc.header().artist));
    set_text(header.title, match && !match->title.empty() ? match->title : std::string(placeholder));
    header.last_picked = disc_id;  // the header's word for the disc id
    album.entries.push_back(header);
    for (int t = 1; t <= toc.track_count(); ++t) {
        AlbumEntry e = fresh_entry(toc.track(t));
        std::string title = match ? match->track_title(t) : "";
        // Artist and title fall back separately, so a match lacking one track's artist still
        // supplies its title, and album 0 fills the gap.
        set_text(e.artist, match && !match->track_artist(t).empty() ? match->track_artist(t)
                                                                    : std::string(toc.track(t).artist));
        set_text(e.title, title.empty() ? std::string(toc.track(t).title) : title);
        album.entries.push_back(e);
    }
    return album;
}

namespace {

DiscAlbumResult outcome(DiscAlbum why, int album = 0)
{
    DiscAlbumResult r;
    r.outcome = why;
    r.album.number = album;
    return r;
}

}  // namespace

// The checks run in order, each relying on the one before: the report means something only when
// asked is true, and the match count only for a new disc whose lookup has ended. Returns ahead of
// ALBUM_WRITE leave no album written, but no_answer from that point on does not prove that none
// was.
DiscAlbumResult make_disc_album(Connection& c, int match, int timeout_ms)
{
    DriveReport report;
    if (ask_drive(c, report, timeout_ms) != Answer::received) return outcome(DiscAlbum::no_answer);
    if (!report.asked) return outcome(DiscAlbum::cannot_ask);
    if (!report.disc) return outcome(DiscAlbum::no_disc);
    if (!is_new_disc(report)) return outcome(DiscAlbum::in_catalogue, report.album);
    // Placeholder titles now would pass over the matches still to come.
    if (lookup_running(report)) return outcome(DiscAlbum::looking_up);
    int count = match_count(report);
    // This must precede the range check, which would refuse -1. With 3 matches it picks match 1,
    // with none it picks 0 for placeholders; an explicit 4 out of 3 is refused.
    if (match == FIRST_MATCH) match = count > 0 ? 1 : 0;
    if (match < 0 || match > count) return outcome(DiscAlbum::no_such_match);
    std::optional<CddbEntry> entry;
    if (match > 0) {
        std::vector<std::string> lines;
        if (!read_text_file(c, match_file(match), lines, timeout_ms)) return outcome(DiscAlbum::no_answer);
        entry = parse_cddb_entry(lines);
        if (!entry->found) return outcome(DiscAlbum::no_such_match);
    }
    ClientAlbum toc;
    switch (read_album(c, DISC_ALBUM, toc, timeout_ms)) {
    case AlbumRead::failed: return outcome(DiscAlbum::no_answer);
    case AlbumRead::found: break;
    default: return outcome(DiscAlbum::no_disc);
    }
    DiscAlbumResult made = outcome(DiscAlbum::made);
    made.match = match;
    made.album = disc_album(toc, report.disc_id, entry ? &*entry : nullptr);

    auto reply = new_message();
    if (request(c, ALBUM_NEW, 1, 0, "", *reply, timeout_ms) != Answer::received) return outcome(DiscAlbum::no_answer);
    made.album.number = static_cast<int>(reply->p2);
    if (made.album.number < 1 || made.album.number > CATALOGUE_LAST) return outcome(DiscAlbum::catalogue_full);
    if (request(c, ALBUM_WRITE, made.album.number, 0, album_text(made.album).c_str(), *reply, timeout_ms) !=
        Answer::received)
        return outcome(DiscAlbum::no_answer);
    // Named as a disc the server recognised: the answer is its report of
    // the disc, now that album.
    auto named = new_message(CD_WAITING);
    // The album is written before the disc is named as it, so the number already refers to a real
    // album. KNOWN_CD is passed explicitly because the default would wait for a message with
    // CD_WAITING's own code.
    named->p2 = made.album.number;
    named->p3 = match;
    if (request(c, *named, *reply, timeout_ms, KNOWN_CD) != Answer::received) return outcome(DiscAlbum::no_answer);
    return made;
}

// Tracks queued before a failure stay queued, and the returned outcome tells a refusal from a
// missing answer. With tracks below 1 nothing is sent and the result is done.
Acked queue_rips(Connection& c, int album, int tracks, int timeout_ms)
{
    for (int t = 1; t <= tracks; ++t)
        if (Acked a = request_ack(c, RET_QUEUE, album, t, "", timeout_ms); !a) return a;
    return {Ack::done};
}
