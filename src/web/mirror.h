// What the gateway knows of the server: the catalogue, the queue, the playing
// track, the playing mode, the playlists and the drive.  It is rebuilt from
// the server's answers at every connection and kept current by the server's
// broadcasts; every page and API answer is drawn from it.  The page holds
// no truth of its own: each change becomes an event that redraws one part.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "catalogue/album_text.h"
#include "client/albums.h"
#include "client/modes.h"
#include "client/playlists.h"
#include "server/message.h"
#include "web/art.h"

using nlohmann::json;

// One change to tell every page: an event name and its data.
struct PageEvent {
    std::string name;
    json data;
};

struct AlbumRecord {
    std::vector<AlbumEntry> entries;       // [0] the header, [1..] the tracks
    std::string album_haystack;            // artist and title, lower case
    std::vector<std::string> track_haystacks;  // per track, with the album's
};

struct NowState {
    bool playing = false;
    ListEntry track{0, 0};
    int remaining = 0;     // seconds still to play at `at_ms`
    bool paused = false;
    int64_t at_ms = 0;     // wall-clock milliseconds of the report
};

struct DiscState {
    bool ready = false;
    uint64_t code = 0;     // KNOWN_CD, EXOCD or CD_WAITING
    int album = 0;         // the catalogue album of the disc, 0 = not known
    int ident = 0;         // 0 known; 1000 + the freedb result otherwise
    std::string disc_id;
};

struct RetrievalState {
    std::string phase = "idle";  // idle, waiting, ripping, done, failed, cancelled
    ListEntry track{0, 0};
    std::vector<ListEntry> ripped;  // since the last "nothing left"
    std::string alert;
};

class Mirror {
public:
    // The albums' covers, with a lock of their own: they are fetched while
    // the mirror goes on.
    ArtCache covers;

    // Every member below is used with mutex() held.
    std::mutex& mutex() { return mutex_; }

    void clear();
    bool connected = false;
    std::string server;  // "host:port"

    void set_album(ClientAlbum album);
    void remove_album(int number);
    const AlbumRecord* album(int number) const;
    void set_queue(std::vector<ListEntry> queue) { queue_ = std::move(queue); }
    const std::vector<ListEntry>& queue() const { return queue_; }
    void set_playlists(std::set<std::string> names) { playlists_ = std::move(names); }
    const std::set<std::string>& playlists() const { return playlists_; }

    // The answer to GET_MODE: the mode, the selection and the playing track.
    void set_mode_report(const ModeReport& report);
    void set_disc(const Message& msg);
    // The server went: nothing is known to play any more.
    void stop_playing() { now_.playing = false; }
    // The server's volume, 0..100; -1 while it is not known.
    void set_volume(int volume) { volume_ = volume; }

    // One broadcast of the server; what changed goes into events.
    void apply(const Message& msg, std::vector<PageEvent>& events);

    json snapshot() const;
    json now_json() const;
    json queue_json() const;
    json mode_json() const;
    json volume_json() const;  // null while not known
    json disc_json() const;
    json retrieval_json() const;
    json playlists_json() const;
    json track_json(int album, int track) const;
    json album_summary(int number) const;
    json album_json(int number) const;
    json albums_json(int offset, int limit) const;
    json search(const std::string& query, int limit) const;

private:
    void check_head(std::vector<PageEvent>& events);
    std::mutex mutex_;
    std::map<int, AlbumRecord> albums_;
    std::vector<ListEntry> queue_;
    NowState now_;
    int mode_ = -1;  // unknown until the server says
    int volume_ = -1;
    std::string selection_;
    std::set<std::string> playlists_;
    DiscState disc_;
    RetrievalState retrieval_;
};

// Serialises JSON for the wire; catalogue text that is not UTF-8 is
// replaced rather than failing the answer.
std::string dump_json(const json& j);
