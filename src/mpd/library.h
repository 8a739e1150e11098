// What the gateway knows of the server, in the shape MPD clients ask for:
// the catalogue as songs with stable file names under artist and album
// folders, the queue with its version and song ids, the playing track, the
// playing mode and the stored playlists.  Loaded from the server's answers
// at every connection and kept current by its broadcasts, so every query
// is answered from memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/albums.h"
#include "client/modes.h"
#include "client/playlists.h"
#include "server/message.h"

// The idle subsystems, one bit each, in the order MPD names them.
enum IdleFlag : unsigned {
    IDLE_DATABASE = 1u << 0,
    IDLE_STORED_PLAYLIST = 1u << 1,
    IDLE_PLAYLIST = 1u << 2,
    IDLE_PLAYER = 1u << 3,
    IDLE_MIXER = 1u << 4,
    IDLE_OUTPUT = 1u << 5,
    IDLE_OPTIONS = 1u << 6,
    IDLE_UPDATE = 1u << 7,
    IDLE_PARTITION = 1u << 8,
    IDLE_STICKER = 1u << 9,
    IDLE_SUBSCRIPTION = 1u << 10,
    IDLE_MESSAGE = 1u << 11,
};
constexpr const char* idle_names[] = {"database", "stored_playlist", "playlist", "player",
                                      "mixer", "output", "options", "update", "partition",
                                      "sticker", "subscription", "message"};
constexpr int IDLE_COUNT = 12;
constexpr unsigned IDLE_ALL = (1u << IDLE_COUNT) - 1;
// What a new view of the server may have changed.
constexpr unsigned IDLE_RELOADED = IDLE_DATABASE | IDLE_STORED_PLAYLIST | IDLE_PLAYLIST | IDLE_PLAYER |
                                   IDLE_OPTIONS;
// The bit of a subsystem's name (any letter case); 0 when there is none.
unsigned idle_flag(const std::string& name);

struct Song {
    int album = 0;
    int track = 0;
    std::string file;          // "Artist/Album/07 Title.wav"
    std::string artist, album_artist, album_title, title;  // as clients show them
    int seconds = 0;
    // Folded to lower case for the case-blind search.
    std::string folded_artist, folded_album_artist, folded_album, folded_title, folded_file;
};

struct LibraryAlbum {
    int number = 0;
    std::string artist_dir;    // "Artist"
    std::string dir;           // "Artist/Album", unique among the albums
    std::vector<AlbumEntry> entries;  // as the server sent them, for telling real changes
    std::vector<Song> songs;   // by track, songs[0] is track 1
};

struct PlayState {
    bool playing = false;
    ListEntry track{0, 0};
    int remaining = 0;     // seconds still to play at at_ms
    bool paused = false;
    int64_t at_ms = 0;     // steady-clock milliseconds of the report
};

struct StoredPlaylist {
    std::vector<ListEntry> entries;
    int64_t modified = 0;  // seconds since the epoch, when the gateway last saw it change
};

// The catalogue albums MPD clients see; the disc in the drive and the
// temporary albums are known (the queue may hold their tracks) but are not
// part of the database.
bool in_database(int album);

// A queue entry's song id: entries are unique in a Mevra queue, so the
// track itself names it for as long as it is queued.
inline int song_id(ListEntry e) { return e.album * 100 + e.track; }
inline ListEntry entry_of_id(int id) { return {id / 100, id % 100}; }

class Library {
public:
    Library();

    void clear();
    // An album from the server; one without entries is removed.  Returns
    // true when what clients see of it changed.
    bool set_album(ClientAlbum album);
    bool remove_album(int number);
    void set_queue(std::vector<ListEntry> queue);
    void set_mode_report(const ModeReport& report);
    void set_playlist(const std::string& name, std::vector<ListEntry> entries);
    void remove_playlist(const std::string& name) { playlists_.erase(name); }
    // One broadcast of the server; returns the idle subsystems it changed.
    unsigned apply(const Message& msg);
    // The DJ was told to stop: the track that fades out now counts as
    // stopped already, as a stopped MPD player's does.
    unsigned mark_stopped();
    // A mode report asked for meanwhile; returns what it changed.
    unsigned apply_mode_report(const ModeReport& report);

    const Song* song(int album, int track) const;
    const Song* song(ListEntry e) const { return song(e.album, e.track); }
    const Song* find_file(const std::string& file) const;
    const LibraryAlbum* find_dir(const std::string& dir) const;
    const std::map<int, LibraryAlbum>& albums() const { return albums_; }
    // Artist folders and the albums under each, in name order.
    const std::map<std::string, std::set<std::string>>& artist_dirs() const { return artist_dirs_; }
    // Every song of the database, albums in number order.
    void for_each_song(const std::function<void(const Song&)>& fn) const;
    size_t song_count() const { return song_count_; }
    int64_t total_seconds() const { return total_seconds_; }
    int64_t updated() const { return updated_; }   // seconds since the epoch
    uint64_t database_version() const { return database_version_; }

    const std::vector<ListEntry>& queue() const { return queue_; }
    uint32_t queue_version() const { return queue_version_; }
    // Positions whose entry changed after version.
    std::vector<size_t> changed_since(uint32_t version) const;
    int position_of(ListEntry e) const;

    const PlayState& play() const { return play_; }
    // Seconds played of the playing track by now.
    double elapsed() const;
    int mode() const { return mode_; }
    const std::string& selection() const { return selection_; }

    const std::map<std::string, StoredPlaylist>& playlists() const { return playlists_; }

private:
    void index_album(LibraryAlbum& a);
    void unindex_album(const LibraryAlbum& a);
    unsigned check_head();
    std::map<int, LibraryAlbum> albums_;
    std::unordered_map<std::string, ListEntry> files_;
    std::unordered_map<std::string, int> dirs_;
    std::map<std::string, std::set<std::string>> artist_dirs_;
    size_t song_count_ = 0;
    int64_t total_seconds_ = 0;
    int64_t updated_ = 0;
    uint64_t database_version_ = 0;

    std::vector<ListEntry> queue_;
    uint32_t queue_version_ = 1;
    std::vector<uint32_t> changed_at_;  // per position, the version that last changed it

    PlayState play_;
    bool stopping_ = false;
    ListEntry stopping_track_{0, 0};
    int mode_ = -1;
    std::string selection_;
    std::map<std::string, StoredPlaylist> playlists_;
};

// Seconds since the epoch, and steady milliseconds.
int64_t wall_seconds();
int64_t steady_ms();
