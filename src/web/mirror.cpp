/*
 * Keeps a copy of the server's state and renders it as JSON for the pages. apply() takes one
 * broadcast, changes the part it concerns and appends page events, built with the same rendering
 * methods that snapshot() uses, so a page meets the same shapes in both. Queue, current track and
 * retrieval hold only album and track numbers; their texts are looked up in the albums at the
 * moment of rendering. No method here takes the mirror's mutex: the caller holds it, as the event
 * stream's handler does around snapshot().
 */
#include "web/mirror.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "client/disc.h"
#include "client/events.h"

// Bytes that are not valid UTF-8 are replaced instead of making dump() throw. The -1 keeps the
// text on one line, as the data line of a Server-Sent Event requires.
std::string dump_json(const json& j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

int64_t wall_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Works byte by byte, so a letter of several UTF-8 bytes is not folded as one. The cast matters:
// tolower is undefined for a negative char.
std::string lower(const std::string& s)
{
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Splits at white space and lowers the case to match the haystacks: " Blue  MOON " gives "blue"
// and "moon", and a blank query gives no words.
std::vector<std::string> words_of(const std::string& query)
{
    std::vector<std::string> words;
    std::string w;
    for (char c : lower(query)) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!w.empty()) words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    // The last word has no space after it to push it.
    if (!w.empty()) words.push_back(w);
    return words;
}

// Each word may stand anywhere, even inside a longer one: "moo" is found in "blue moon". With no
// words the answer is true, so search() rules out an empty query first.
bool all_in(const std::string& hay, const std::vector<std::string>& words)
{
    for (const auto& w : words)
        if (hay.find(w) == std::string::npos) return false;
    return true;
}

// At least eight digits, padded with zeros: 4660 becomes "00001234". Where long has 64 bits a
// negative id takes 16 digits, which the buffer still holds.
std::string hex_id(int64_t id)
{
    char buf[24];
    snprintf(buf, sizeof buf, "%8.8lX", static_cast<unsigned long>(id));
    return buf;
}

// The broadcast itself, for scripts that watch the stream, with the
// client's one-line account of it.
json message_json(const Message& msg)
{
    Event account = describe_broadcast(msg);
    // The cut at 512 bytes may fall inside a UTF-8 character; dump_json replaces the broken rest.
    std::string text(msg.text, std::min<size_t>(strlen(msg.text), 512));
    return {{"code", msg.code}, {"name", account.code_name}, {"kind", account.kind},
            {"description", account.description}, {"p1", msg.p1}, {"p2", msg.p2},
            {"p3", msg.p3}, {"text", text}};
}

}  // namespace

// -1 stands for "not known yet" in mode_ and volume_, since 0 is a value of its own. The covers
// and the connected and server members are left as they are.
void Mirror::clear()
{
    albums_.clear();
    queue_.clear();
    now_ = {};
    mode_ = -1;
    volume_ = -1;
    selection_.clear();
    playlists_.clear();
    disc_ = {};
    retrieval_ = {};
}

// Replaces the whole record. entries[0] describes the album itself and the tracks follow, so a
// track's number is its index; an album without even that first entry is removed.
void Mirror::set_album(ClientAlbum album)
{
    int number = album.number;
    if (album.entries.empty()) {
        albums_.erase(number);
        return;
    }
    AlbumRecord rec;
    rec.entries = std::move(album.entries);
    int n = static_cast<int>(rec.entries.size());
    const AlbumEntry& h = rec.entries[0];
    rec.album_haystack = lower(std::string(h.artist) + " " + h.title);
    rec.track_haystacks.resize(n);
    // A track's haystack ends with its album's, so a query may mix words of both. Index 0 stays
    // empty to keep the numbering equal to that of entries.
    for (int t = 1; t < n; ++t)
        rec.track_haystacks[t] = lower(std::string(rec.entries[t].artist) + " " +
                                       rec.entries[t].title) + " " + rec.album_haystack;
    albums_[number] = std::move(rec);
}

void Mirror::remove_album(int number) { albums_.erase(number); }

// The pointer leads into the map itself: use it only under the lock, and not after the album has
// been set or removed.
const AlbumRecord* Mirror::album(int number) const
{
    auto it = albums_.find(number);
    return it == albums_.end() ? nullptr : &it->second;
}

void Mirror::set_mode_report(const ModeReport& report)
{
    mode_ = report.mode;
    selection_ = report.selection;
    // Clearing the flag is enough: now_json shows none of the other fields while nothing plays.
    if (!report.now.playing) {
        now_.playing = false;
        return;
    }
    now_.playing = true;
    now_.track = {report.now.album, report.now.track};
    now_.remaining = report.now.remaining;
    now_.paused = report.now.paused;
    // remaining is true for this moment, so the two must be set together.
    now_.at_ms = wall_ms();
}

// p2 and p3 are stored as they come; disc_json works out what they say about the disc.
void Mirror::set_disc(const Message& msg)
{
    disc_.ready = true;
    disc_.code = msg.code;
    disc_.album = static_cast<int>(msg.p2);
    disc_.ident = static_cast<int>(msg.p3);
    disc_.disc_id = msg.text;
}

// While the DJ plays, the head of the queue is the playing track; once the
// head is another track, the one reported has left the player.
void Mirror::check_head(std::vector<PageEvent>& events)
{
    // The event goes out only when the state changes from playing to not playing, so further queue
    // updates do not repeat it.
    if (now_.playing && (queue_.empty() || !(queue_.front() == now_.track))) {
        now_.playing = false;
        events.push_back({"now", now_json()});
    }
}

// Each case changes the state before it renders, so that its event carries the new values. Events
// are appended, and those already in the list are left alone. What p2 and p3 mean depends on the
// code.
void Mirror::apply(const Message& msg, std::vector<PageEvent>& events)
{
    // Remembers where this broadcast's events begin, for the line after the switch.
    const size_t first = events.size();
    int p2 = static_cast<int>(msg.p2), p3 = static_cast<int>(msg.p3);
    switch (msg.code) {
    case ALBUM_WRITTEN:
        // A text that yields no entries removes the album, and the event then carries null for it.
        set_album(album_from_text(p2, msg.text, strlen(msg.text)));
        events.push_back({"album", {{"number", p2}, {"album", album_json(p2)}}});
        // The disc's summary shows its album, which may be written after
        // the disc was named it.
        if (p2 == 0 || (disc_.ready && p2 == disc_.album)) events.push_back({"disc", disc_json()});
        break;
    case ALBUM_DELETED:
        remove_album(p2);
        covers.changed(p2);
        events.push_back({"album_deleted", {{"number", p2}}});
        break;
    case VOLUME:
        volume_ = p2;
        events.push_back({"volume", {{"volume", p2}}});
        break;
    case PAUSED:
        // With nothing playing there is no state to change, and the broadcast produces no event.
        if (now_.playing) {
            now_.paused = p2 != 0;
            events.push_back({"now", now_json()});
        }
        break;
    case ART_WRITTEN:
        covers.changed(p2);
        events.push_back({"art", {{"number", p2}}});
        break;
    case PLIST_UPDATE:
        queue_ = ::parse_short_list(msg.text, strlen(msg.text));
        events.push_back({"queue", {{"queue", queue_json()}}});
        // Comes after the queue event, so a page has the new queue before it hears that the track
        // has ended.
        check_head(events);
        break;
    case PLIST_NOW: {
        NowPlaying r = now_playing_from(msg);
        if (r.playing) {
            // p2 and p3 are the album and track here; the arrival time is the point from which
            // remaining counts down.
            now_ = {true, {p2, p3}, r.remaining, r.paused, wall_ms()};
        } else if (now_.playing) {
            // A skip: the track fades out over the seconds given.
            now_.remaining = r.remaining;
            now_.paused = false;
            now_.at_ms = wall_ms();
        }
        events.push_back({"now", now_json()});
        break;
    }
    case OFFLINE_PLIST_UPDATE: {
        // A deleted playlist's text is its name alone, without a line feed.
        std::string text(msg.text);
        std::string name = text.substr(0, text.find('\n'));
        // current.lst is not offered as a playlist, so a change to it ends here without an event.
        if (name.empty() || name == "current.lst") break;
        // p3 does double duty: FAILED marks a deletion, any other value is the number of entries.
        bool deleted = msg.p3 == FAILED;
        if (deleted)
            playlists_.erase(name);
        else
            playlists_.insert(name);
        events.push_back({"playlist", {{"name", name}, {"deleted", deleted},
                                       {"entries", deleted ? 0 : p3},
                                       {"playlists", playlists_json()}}});
        break;
    }
    case CHANGE_MODE:
        mode_ = p2;
        selection_ = msg.text;
        events.push_back({"mode", mode_json()});
        break;
    case CD_EMPTY:
        disc_ = {};
        events.push_back({"disc", disc_json()});
        break;
    case KNOWN_CD: case EXOCD: case CD_WAITING:
        set_disc(msg);
        events.push_back({"disc", disc_json()});
        break;
    case RET_REQ: case CD_LOADED: case RET_PROG: case RET_DONE: case RET_FINAL:
    case RET_FAILED: case CANCELLED:
        // An alert lasts only until the next step of the retrieval.
        retrieval_.alert.clear();
        // The end of the whole retrieval empties the list of finished tracks; the track last
        // worked on may stay, as it is not shown while the phase is idle.
        if (msg.code == RET_FINAL) {
            retrieval_.phase = "idle";
            retrieval_.ripped.clear();
        } else {
            retrieval_.track = {p2, p3};
            // CD_LOADED and RET_PROG are the two codes left for "ripping".
            retrieval_.phase = msg.code == RET_REQ ? "waiting"
                             : msg.code == RET_DONE ? "done"
                             : msg.code == RET_FAILED ? "failed"
                             : msg.code == CANCELLED ? "cancelled" : "ripping";
            if (msg.code == RET_DONE) retrieval_.ripped.push_back({p2, p3});
        }
        events.push_back({"retrieval", retrieval_json()});
        break;
    case ALERT:
        retrieval_.alert = msg.text;
        events.push_back({"alert", {{"text", std::string(msg.text)}}});
        break;
    case SERVICE_STOPPED:
        events.push_back({"service", {{"stopped", true}}});
        if (now_.playing) {
            now_.playing = false;
            events.push_back({"now", now_json()});
        }
        break;
    // Other codes change nothing here but still get an event, with an empty object for the
    // broadcast to be attached to.
    default:
        events.push_back({"message", json::object()});
        break;
    }
    // Scripts watching the stream see the broadcast itself on its first event.
    if (events.size() > first) events[first].data["broadcast"] = message_json(msg);
}

// A track that is not in the mirror still gets an object, with empty texts and known set to false,
// so a queue can be shown before its albums have arrived. Track 0 counts as unknown because that
// entry is the album itself.
json Mirror::track_json(int album, int track) const
{
    json j = {{"album", album}, {"track", track}};
    const AlbumRecord* rec = this->album(album);
    if (!rec || track < 1 || track >= static_cast<int>(rec->entries.size())) {
        j["artist"] = "";
        j["title"] = "";
        j["duration"] = "";
        j["seconds"] = 0;
        j["known"] = false;
        return j;
    }
    const AlbumEntry& e = rec->entries[track];
    j["artist"] = e.artist;
    j["title"] = e.title;
    j["duration"] = e.duration;
    // A negative result is shown as 0.
    j["seconds"] = std::max(0, duration_seconds(e.duration));
    // A zero byte would otherwise become a string holding a NUL character.
    j["status"] = std::string(1, e.status ? e.status : '-');
    j["online"] = e.online != 0;
    j["album_artist"] = rec->entries[0].artist;
    j["album_title"] = rec->entries[0].title;
    j["known"] = true;
    return j;
}

// Gives null for an album that is not in the mirror; album_json and disc_json pass that on.
json Mirror::album_summary(int number) const
{
    const AlbumRecord* rec = album(number);
    if (!rec) return nullptr;
    const AlbumEntry& h = rec->entries[0];
    int online = 0;
    for (size_t t = 1; t < rec->entries.size(); ++t) online += rec->entries[t].online != 0;
    return {{"number", number}, {"artist", h.artist}, {"title", h.title},
            {"duration", h.duration}, {"tracks", rec->entries.size() - 1}, {"online", online}};
}

json Mirror::album_json(int number) const
{
    json j = album_summary(number);
    if (j.is_null()) return j;
    const AlbumRecord* rec = album(number);
    // In the album's own entry last_picked holds the disc's id.
    j["disc_id"] = hex_id(rec->entries[0].last_picked);
    json tracks = json::array();
    for (size_t t = 1; t < rec->entries.size(); ++t) tracks.push_back(track_json(number, static_cast<int>(t)));
    j["track_list"] = std::move(tracks);
    return j;
}

// offset counts catalogue albums, not album numbers: offset 50 and limit 25 give the 51st to the
// 75th. An offset past the end gives an empty list with the total still right.
json Mirror::albums_json(int offset, int limit) const
{
    json list = json::array();
    int skipped = 0;
    for (const auto& [number, rec] : albums_) {
        if (number < 1 || number >= 9000) continue;  // the catalogue only
        if (skipped++ < offset) continue;
        if (static_cast<int>(list.size()) >= limit) break;
        list.push_back(album_summary(number));
    }
    // Counted apart, because the loop above stops once the page is full.
    int total = 0;
    for (const auto& kv : albums_) total += kv.first >= 1 && kv.first < 9000;
    return {{"total", total}, {"offset", offset}, {"albums", std::move(list)}};
}

// limit holds for albums and tracks separately, so a limit of 20 may return 20 of each. An album
// that matches brings its tracks along as matches, since their haystacks contain its text.
json Mirror::search(const std::string& query, int limit) const
{
    std::vector<std::string> words = words_of(query);
    json albums = json::array(), tracks = json::array();
    bool more = false;
    if (!words.empty()) {
        for (const auto& [number, rec] : albums_) {
            if (number < 1 || number >= 9000) continue;
            if (all_in(rec.album_haystack, words)) {
                if (static_cast<int>(albums.size()) < limit) albums.push_back(album_summary(number));
                else more = true;
            }
            for (size_t t = 1; t < rec.track_haystacks.size(); ++t) {
                if (!all_in(rec.track_haystacks[t], words)) continue;
                // Tested only after a match, so more means that a hit was really left out. The
                // break leaves just this album's tracks; later albums may still match by name.
                if (static_cast<int>(tracks.size()) >= limit) {
                    more = true;
                    break;
                }
                tracks.push_back(track_json(number, static_cast<int>(t)));
            }
        }
    }
    return {{"query", query}, {"albums", std::move(albums)}, {"tracks", std::move(tracks)},
            {"more", more}};
}

json Mirror::queue_json() const
{
    json list = json::array();
    int position = 0;
    // An entry's position starts at 1 and comes from its place in the queue; the same track may
    // stand there twice.
    for (const ListEntry& r : queue_) {
        json j = track_json(r.album, r.track);
        j["position"] = ++position;
        list.push_back(std::move(j));
    }
    return list;
}

json Mirror::now_json() const
{
    json j = {{"playing", now_.playing}};
    // While nothing plays the object holds this one field.
    if (!now_.playing) return j;
    j.update(track_json(now_.track.album, now_.track.track));
    j["playing"] = true;
    j["remaining"] = now_.remaining;
    j["paused"] = now_.paused;
    j["at"] = now_.at_ms;
    // How old the report is as this is written: the page counts down from
    // its own clock, which need not agree with this machine's.
    j["age_ms"] = wall_ms() - now_.at_ms;
    return j;
}

json Mirror::volume_json() const
{
    // null says the volume is not known, which a page must tell from a volume of 0.
    return volume_ < 0 ? json(nullptr) : json(volume_);
}

json Mirror::mode_json() const
{
    json j = {{"number", mode_}, {"selection", selection_}};
    // mode_name is not asked about -1, the mark for an unknown mode.
    j["name"] = mode_ < 0 ? "" : mode_name(mode_);
    return j;
}

json Mirror::disc_json() const
{
    json j = {{"ready", disc_.ready}};
    if (!disc_.ready) return j;
    j["disc_id"] = disc_.disc_id;
    j["album"] = disc_.album;
    // A disc of the catalogue has its album; any other was looked up in the
    // CD database, whose result (matches, or a failure below 0) is ident - 1000.
    bool known = disc_.code == KNOWN_CD || (disc_.album != 0 && disc_.ident == 0);
    // An ident of 1003 gives 3, three matches; 998 gives -2, a failure. An ident of 0 means no
    // result has come, and the 0 here must not be read as "no matches": identified tells the two
    // apart.
    int result = !known && disc_.ident != 0 ? disc_.ident - 1000 : 0;
    // While the lookup runs its matches are still to come.
    j["identified"] = known                        ? "known"
                      : result == LOOKUP_RUNNING   ? "looking_up"
                      : disc_.ident != 0 || disc_.code == EXOCD ? "new"
                                                   : "waiting";
    // A running lookup is reported as 0, so that its marker is not taken for a count or a failure.
    j["freedb"] = result == LOOKUP_RUNNING ? 0 : result;
    if (result < 0 && result != LOOKUP_RUNNING) j["lookup_failure"] = lookup_failure_text(result);
    // This is null if the album has not been written yet; apply() sends the disc again when it is.
    if (disc_.album != 0) j["catalogue"] = album_summary(disc_.album);
    // Album 0 is the disc in the drive, and its first entry is not a track.
    j["tracks"] = album(0) ? static_cast<int>(album(0)->entries.size()) - 1 : 0;
    return j;
}

// The track is left out when idle. The finished tracks go out as a full list each time, so a page
// replaces its own list instead of adding to it.
json Mirror::retrieval_json() const
{
    json j = {{"phase", retrieval_.phase}, {"alert", retrieval_.alert}};
    if (retrieval_.phase != "idle") j["track"] = track_json(retrieval_.track.album, retrieval_.track.track);
    json ripped = json::array();
    for (const ListEntry& r : retrieval_.ripped) ripped.push_back({{"album", r.album}, {"track", r.track}});
    j["ripped"] = std::move(ripped);
    return j;
}

json Mirror::playlists_json() const
{
    json list = json::array();
    for (const auto& name : playlists_) list.push_back(name);
    return list;
}

// The catalogue is not part of this; albums_json and search give it in portions.
json Mirror::snapshot() const
{
    json modes = json::array();
    for (const char* m : mode_names) modes.push_back(m);  // mode n is set by code 176 + n
    return {{"connected", connected}, {"server", server}, {"now", now_json()},
            {"queue", queue_json()}, {"mode", mode_json()}, {"modes", std::move(modes)},
            {"playlists", playlists_json()}, {"disc", disc_json()},
            {"retrieval", retrieval_json()}, {"volume", volume_json()},
            {"volume_control", volume_ >= 0}};
}
