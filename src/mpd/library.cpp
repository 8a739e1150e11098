/*
 * Holds the gateway's copy of the server's state, from which queries are answered: albums with
 * their songs, the queue, what plays, the mode and the stored playlists. Messages enter through
 * apply, which updates the copy and returns the idle flags of what changed for the caller to
 * announce. Albums come in through set_album, which keeps the indexes by file and folder and the
 * totals in step by undoing the old entry before making the new one. Version numbers for the
 * database and the queue only rise, so a client can tell that what it holds is out of date.
 */
#include "mpd/library.h"

#include "mpd/hooks.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "mpd/words.h"

// For dates shown to clients; it can jump when the system clock is set, so lengths of time are
// taken from steady_ms.
int64_t wall_seconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

unsigned idle_flag(const std::string& name)
{
    // The place in idle_names is the bit number, so that table and the IDLE_ flags must keep the
    // same order. Zero means an unknown name.
    for (int i = 0; i < IDLE_COUNT; ++i)
        if (strcasecmp(name.c_str(), idle_names[i]) == 0) return 1u << i;
    return 0;
}

// Albums outside this range are still stored and found by file or folder, but they stay out of the
// totals, the artist folders and for_each_song.
bool in_database(int album) { return album >= 1 && album <= CATALOGUE_LAST; }

namespace {

// One part of a file name: a slash would make a folder of its own.
std::string name_part(const char* text, const std::string& fallback)
{
    std::string s = reply_text(text);
    size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
    // "AC/DC" becomes "AC-DC", which keeps it one level in the path.
    std::replace(s.begin(), s.end(), '/', '-');
    if (s.empty()) return fallback;
    // These two would mean a folder itself or its parent when used in a path.
    if (s == "." || s == "..") return "_" + s;
    return s;
}

// The entry fields a client sees; plays and picks change the others.
bool same_for_clients(const std::vector<AlbumEntry>& a, const std::vector<AlbumEntry>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (strcmp(a[i].artist, b[i].artist) || strcmp(a[i].title, b[i].title) ||
            strcmp(a[i].duration, b[i].duration))
            return false;
    return true;
}

}  // namespace

Library::Library() { updated_ = wall_seconds(); }

void Library::clear()
{
    albums_.clear();
    files_.clear();
    dirs_.clear();
    artist_dirs_.clear();
    song_count_ = 0;
    total_seconds_ = 0;
    // Raised, not reset, like the queue's version below: a client that remembers a number from
    // before must see a different one.
    ++database_version_;
    queue_.clear();
    changed_at_.clear();
    ++queue_version_;
    play_ = {};
    mode_ = -1;
    selection_.clear();
    playlists_.clear();
}

void Library::index_album(LibraryAlbum& a)
{
    // Entry 0 describes the album and the tracks follow from 1, so the entries must not be empty;
    // set_album turns such an album into a removal.
    const AlbumEntry& h = a.entries[0];
    char number[16];
    snprintf(number, sizeof number, "%04d", a.number);
    a.artist_dir = name_part(h.artist, "Unknown Artist");
    std::string album_dir = name_part(h.title, std::string("Album ") + number);
    a.dir = a.artist_dir + "/" + album_dir;
    // Two albums of one name: the later one carries its number.
    auto taken = dirs_.find(a.dir);
    // If album 12 already has "X/Live", album 40 of the same name gets "X/Live [0040]". Which of
    // them is numbered depends on which was indexed first, and the name stays when the other one
    // goes.
    if (taken != dirs_.end() && taken->second != a.number) {
        album_dir += std::string(" [") + number + "]";
        a.dir = a.artist_dir + "/" + album_dir;
    }
    dirs_[a.dir] = a.number;
    if (in_database(a.number)) artist_dirs_[a.artist_dir].insert(album_dir);

    a.songs.clear();
    std::string album_artist = reply_text(h.artist), album_title = reply_text(h.title);
    for (size_t t = 1; t < a.entries.size(); ++t) {
        const AlbumEntry& e = a.entries[t];
        Song s;
        s.album = a.number;
        s.track = static_cast<int>(t);
        char prefix[8];
        snprintf(prefix, sizeof prefix, "%02d ", s.track);
        // The track number keeps two songs of one title apart: track 3, "Intro", becomes
        // "X/Live/03 Intro.wav".
        s.file = a.dir + "/" + prefix + name_part(e.title, "Track") + ".wav";
        // A track without an artist of its own takes the album's.
        s.artist = reply_text(e.artist[0] ? e.artist : h.artist);
        s.album_artist = album_artist;
        s.album_title = album_title;
        s.title = reply_text(e.title);
        // A negative length would lower the total, so it counts as zero.
        s.seconds = std::max(0, duration_seconds(e.duration));
        // Folded once here, so that a search ignoring case need not fold every song again.
        s.folded_artist = fold_case(s.artist);
        s.folded_album_artist = fold_case(s.album_artist);
        s.folded_album = fold_case(s.album_title);
        s.folded_title = fold_case(s.title);
        s.folded_file = fold_case(s.file);
        // Album and track are kept instead of a pointer, since the songs move while the vector
        // grows.
        files_[s.file] = {s.album, s.track};
        if (in_database(a.number)) {
            ++song_count_;
            total_seconds_ += s.seconds;
        }
        a.songs.push_back(std::move(s));
    }
}

// Undoes index_album and must run while the album still has its old songs and folder name, as
// these are the keys to be erased.
void Library::unindex_album(const LibraryAlbum& a)
{
    for (const Song& s : a.songs) {
        files_.erase(s.file);
        if (in_database(a.number)) {
            --song_count_;
            total_seconds_ -= s.seconds;
        }
    }
    auto d = dirs_.find(a.dir);
    // Erased only if the folder still belongs to this album.
    if (d != dirs_.end() && d->second == a.number) dirs_.erase(d);
    if (in_database(a.number)) {
        auto it = artist_dirs_.find(a.artist_dir);
        if (it != artist_dirs_.end()) {
            // Cuts off the artist and the slash: "X/Live [0040]" leaves "Live [0040]", the name
            // that index_album put in the set.
            it->second.erase(a.dir.substr(a.artist_dir.size() + 1));
            if (it->second.empty()) artist_dirs_.erase(it);
        }
    }
}

bool Library::set_album(ClientAlbum album)
{
    if (album.entries.empty()) return remove_album(album.number);
    auto it = albums_.find(album.number);
    if (it != albums_.end()) {
        if (same_for_clients(it->second.entries, album.entries)) {
            // The fields clients do not see are still brought up to date, but no version rises and
            // nobody is told.
            it->second.entries = std::move(album.entries);
            return false;
        }
        unindex_album(it->second);
    }
    LibraryAlbum& a = albums_[album.number];
    a.number = album.number;
    a.entries = std::move(album.entries);
    index_album(a);
    if (in_database(a.number)) {
        updated_ = wall_seconds();
        ++database_version_;
    }
    // True means a change to the database that clients should hear of; an album outside its range
    // is stored all the same.
    return in_database(a.number);
}

bool Library::remove_album(int number)
{
    auto it = albums_.find(number);
    if (it == albums_.end()) return false;
    unindex_album(it->second);
    albums_.erase(it);
    if (!in_database(number)) return false;
    updated_ = wall_seconds();
    ++database_version_;
    return true;
}

// Stamps each place whose song differs with the new version. From A, B, C at version 7 to A, C:
// the version becomes 8, place 0 keeps its stamp, and place 1 gets 8. changed_at_ always has the
// length of the queue.
void Library::set_queue(std::vector<ListEntry> queue)
{
    if (queue == queue_) return;
    ++queue_version_;
    changed_at_.resize(queue.size(), queue_version_);
    for (size_t i = 0; i < queue.size(); ++i)
        if (i >= queue_.size() || !(queue_[i] == queue[i])) changed_at_[i] = queue_version_;
    queue_ = std::move(queue);
}

std::vector<size_t> Library::changed_since(uint32_t version) const
{
    std::vector<size_t> out;
    // A version above the current one cannot have come from this queue, so that client gets every
    // place. Places cut off the end are not listed; the shorter queue length shows them.
    for (size_t i = 0; i < queue_.size(); ++i)
        if (changed_at_[i] > version || version > queue_version_) out.push_back(i);
    return out;
}

int Library::position_of(ListEntry e) const
{
    // A song queued twice is found at its first place.
    auto it = std::find(queue_.begin(), queue_.end(), e);
    return it == queue_.end() ? -1 : static_cast<int>(it - queue_.begin());
}

void Library::set_mode_report(const ModeReport& report) { apply_mode_report(report); }

unsigned Library::mark_stopped()
{
    if (!play_.playing) return 0;
    // A mode report may still name the stopped track as playing. apply_mode_report hides that
    // until a report shows another track or none.
    stopping_ = true;
    stopping_track_ = play_.track;
    play_.playing = false;
    return IDLE_PLAYER;
}

unsigned Library::apply_mode_report(const ModeReport& report_in)
{
    ModeReport report = report_in;
    if (stopping_) {
        if (report.now.playing && ListEntry{report.now.album, report.now.track} == stopping_track_)
            report.now.playing = false;
        else
            stopping_ = false;
    }
    unsigned changed = 0;
    // Compared with what is held, so a mode already learned from CHANGE_MODE is not announced a
    // second time.
    if (report.mode != mode_ || report.selection != selection_) changed |= IDLE_OPTIONS;
    mode_ = report.mode;
    selection_ = report.selection;
    PlayState before = play_;
    if (!report.now.playing) {
        play_.playing = false;
    } else {
        play_ = {true, {report.now.album, report.now.track}, report.now.remaining, report.now.paused,
                 steady_ms()};
    }
    // A report is news when the track or the pause differ, or the time
    // left by more than a moment.
    int64_t end_before = before.at_ms + before.remaining * 1000, end_now = play_.at_ms + play_.remaining * 1000;
    // Compares the moments at which the track would end. 100 s left at 5000 ms ends at 105000; a
    // report of 98 s at 7000 gives the same and is no news, while 90 s gives 97000, a jump of 8 s,
    // and is announced. During a pause that moment drifts with the clock, so it is not compared.
    if (before.playing != play_.playing ||
        (play_.playing && (!(before.track == play_.track) || before.paused != play_.paused ||
                           (!play_.paused && std::llabs(end_before - end_now) > 2000))))
        changed |= IDLE_PLAYER;
    return changed;
}

void Library::set_playlist(const std::string& name, std::vector<ListEntry> entries)
{
    playlists_[name] = {std::move(entries), wall_seconds()};
}

// While the DJ plays, the head of the queue is the playing track; once the
// head is another, the one reported has left the player.
unsigned Library::check_head()
{
    // The track of play_ is kept, only the playing state ends.
    if (play_.playing && (queue_.empty() || !(queue_.front() == play_.track))) {
        play_.playing = false;
        return IDLE_PLAYER;
    }
    return 0;
}

// Returns the idle flags to announce, or 0 when clients have nothing to hear. The meaning of p2
// and p3 depends on the message code.
unsigned Library::apply(const Message& msg)
{
    int p2 = static_cast<int>(msg.p2), p3 = static_cast<int>(msg.p3);
    switch (msg.code) {
    case ALBUM_WRITTEN: {
        bool changed = set_album(album_from_text(p2, msg.text, strlen(msg.text)));
        // Queued songs of the album show its new names.
        unsigned flags = changed ? IDLE_DATABASE : 0u;
        if (!changed) return flags;
        // Queued songs of the album show its new names: their places count
        // as changed.
        bool queued = false;
        for (size_t i = 0; i < queue_.size(); ++i)
            if (queue_[i].album == p2) {
                // The version rises once, however many places hold songs of this album, and all of
                // them get the same stamp.
                if (!queued) ++queue_version_;
                queued = true;
                changed_at_[i] = queue_version_;
            }
        return flags | (queued ? IDLE_PLAYLIST : 0u);
    }
    case ALBUM_DELETED:
        forget_album_picture(p2);
        return remove_album(p2) ? IDLE_DATABASE : 0u;
    case ART_WRITTEN:
        forget_album_picture(p2);
        return 0u;
    case VOLUME:
        note_volume(static_cast<int>(p2));
        return IDLE_MIXER;
    case PAUSED:
        // A repeated pause must stop here, or the time played would be taken off twice.
        if (!play_.playing || play_.paused == (p2 != 0)) return 0u;
        // What played until the pause comes off the time left.
        if (p2 != 0) play_.remaining -= static_cast<int>((steady_ms() - play_.at_ms) / 1000);
        // With 100 s left and a pause after 30.4 s, 70 s remain, as whole seconds are subtracted.
        // at_ms then starts anew, so the length of the pause is not counted as playing when it
        // ends.
        play_.paused = p2 != 0;
        play_.at_ms = steady_ms();
        return IDLE_PLAYER;
    case PLIST_UPDATE: {
        uint32_t before = queue_version_;
        set_queue(parse_short_list(msg.text, strlen(msg.text)));
        // set_queue returns nothing, so the version tells whether the queue changed. check_head
        // must come after it, as it compares the track with the new head.
        return (before != queue_version_ ? IDLE_PLAYLIST : 0u) | check_head();
    }
    case PLIST_NOW: {
        NowPlaying r = now_playing_from(msg);
        // A track reported here as started is believed even if it is the one just stopped, so
        // playing it again shows at once.
        if (r.playing) stopping_ = false;
        if (r.playing) {
            play_ = {true, {p2, p3}, r.remaining, r.paused, steady_ms()};
        } else if (play_.playing) {
            // A skip: the track fades out over the seconds given.
            play_.remaining = r.remaining;
            play_.paused = false;
            play_.at_ms = steady_ms();
        }
        return IDLE_PLAYER;
    }
    case OFFLINE_PLIST_UPDATE: {
        OfflineList list = parse_offline_list(msg.text, strlen(msg.text));
        // The queue has its own message and must not turn up among the stored playlists.
        if (list.name.empty() || list.name == QUEUE_NAME) return 0;
        if (msg.p3 == FAILED)
            playlists_.erase(list.name);
        else
            set_playlist(list.name, std::move(list.entries));
        return IDLE_STORED_PLAYLIST;
    }
    case CHANGE_MODE:
        mode_ = p2;
        selection_ = msg.text;
        return IDLE_OPTIONS;
    default:
        return 0;
    }
}

const Song* Library::song(int album, int track) const
{
    auto it = albums_.find(album);
    // Tracks count from 1, the vector from 0. The pointer returned is good only until the album is
    // changed or removed.
    if (it == albums_.end() || track < 1 || track > static_cast<int>(it->second.songs.size()))
        return nullptr;
    return &it->second.songs[static_cast<size_t>(track - 1)];
}

const Song* Library::find_file(const std::string& file) const
{
    auto it = files_.find(file);
    return it == files_.end() ? nullptr : song(it->second);
}

const LibraryAlbum* Library::find_dir(const std::string& dir) const
{
    auto it = dirs_.find(dir);
    if (it == dirs_.end()) return nullptr;
    // at finds the album because the folder is unindexed before its album is erased.
    return &albums_.at(it->second);
}

void Library::for_each_song(const std::function<void(const Song&)>& fn) const
{
    for (const auto& [number, a] : albums_) {
        if (!in_database(number)) continue;
        for (const Song& s : a.songs) fn(s);
    }
}

double Library::elapsed() const
{
    if (!play_.playing) return 0;
    const Song* s = song(play_.track);
    double left = play_.remaining;
    if (!play_.paused) left -= static_cast<double>(steady_ms() - play_.at_ms) / 1000.0;
    double total = s ? s->seconds : 0;
    // For a 200 s song with 150 s left as reported 10 s ago, 140 s are left now and 60 have
    // passed. The clamp holds the result within the song when the server's time and its listed
    // length disagree; an unknown song gives 0.
    return std::clamp(total - left, 0.0, total);
}
