// Albums as a client sees them: read one, several or the whole catalogue
// with requests pipelined, and compose an album's text for ALBUM_WRITE.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalogue/album_text.h"
#include "client/connection.h"
#include "client/request.h"

constexpr int CATALOGUE_LAST = 3000;  // catalogue albums are 1..3000
constexpr int MAX_TRACKS = MAX_ENTRIES - 1;

struct ClientAlbum {
    int number = 0;
    std::vector<AlbumEntry> entries;  // entries[0] is the album header, then the tracks

    int track_count() const { return entries.empty() ? 0 : static_cast<int>(entries.size()) - 1; }
    const AlbumEntry& header() const { return entries.front(); }
    const AlbumEntry& track(int t) const { return entries[static_cast<size_t>(t)]; }
    bool has_track(int t) const { return t >= 1 && t <= track_count(); }
    int online_tracks() const;
};

// Seconds as "m:ss", or "h:mm:ss" from an hour on.
std::string format_duration(long seconds);
// Seconds as an album entry's "mm:ss" (at most 99:59, what the field holds).
std::string entry_duration(long seconds);

// An album's entries from the text of an ALBUM_READ answer or an
// ALBUM_WRITTEN broadcast.
ClientAlbum album_from_text(int number, const char* text, size_t length);
// The text of an album for ALBUM_WRITE: its entries in the album format.
std::string album_text(const ClientAlbum& album);

enum class AlbumRead { found, absent, past_end, failed };
AlbumRead read_album(Connection& c, int number, ClientAlbum& album,
                     int timeout_ms = default_answer_ms);

// How many ALBUM_READ requests a pipelined read keeps in flight at most.
// The server answers in order; a window this size keeps it busy without
// making it wait long on a full socket (at most some 2 MB of answers).
constexpr int default_read_window = 128;

// The albums given, in that order, with the requests pipelined; absent ones
// are left out.  False when the connection failed or an answer did not come.
bool read_albums(Connection& c, const std::vector<int>& numbers, std::vector<ClientAlbum>& out,
                 int timeout_ms = default_answer_ms, int window = default_read_window);

// The whole catalogue (1..3000 up to the server's "past the end" answer),
// pipelined.  window 1 asks one album at a time.
bool read_catalogue(Connection& c, std::vector<ClientAlbum>& out,
                    int timeout_ms = default_answer_ms, int window = default_read_window);

// Albums by number, for looking up the tracks that lists refer to.
class AlbumCache {
public:
    explicit AlbumCache(Connection& c, int timeout_ms = default_answer_ms) : c_(c), timeout_ms_(timeout_ms) {}
    // Reads every album of numbers that is not yet held, pipelined; false
    // when an answer did not come.
    bool load(const std::vector<int>& numbers);
    // The album (read on demand), or nullptr when the server has none of
    // that number or did not answer: answered() tells the two apart.  The
    // pointer stays valid until the album is forgotten.
    const ClientAlbum* find(int number);
    // The track's entry, or nullptr (likewise).
    const AlbumEntry* track(int album, int track);
    void forget(int number);
    // False once a read went unanswered (no answer in time, or the
    // connection closed).  Its answers may still come and could not be told
    // from those of later requests, so nothing more is asked: an album not
    // held by then is unknown, not absent.
    bool answered() const { return answered_; }

private:
    Connection& c_;
    int timeout_ms_;
    std::map<int, ClientAlbum> albums_;
    std::set<int> absent_;
    bool answered_ = true;
};
