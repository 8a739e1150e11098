// The disc in the server's CD drive as a client sees it: album 0, which the
// server builds from the disc's table of contents, the catalogue album that
// carries the same disc id, and for a disc the catalogue does not hold the
// matches the server found in the CD database and the album made from one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cd/lookup_codes.h"
#include "client/albums.h"
#include "client/cddb_entry.h"
#include "client/connection.h"
#include "client/request.h"

constexpr int DISC_ALBUM = 0;  // the disc in the drive

struct DiscInfo {
    bool present = false;
    uint32_t disc_id = 0;  // the CDDB disc id in album 0's header
    ClientAlbum toc;       // album 0: "Unknown" tracks with the disc's durations
    int album = 0;         // the catalogue or temporary album of the disc; 0 when none
};

// What the server knows of its drive.  It tells it only to a client whose
// mode request it accepts, so the mode in force is requested once more,
// which changes nothing; with a console holding the mode, or in Console
// mode (whose request would make this client the console), it cannot be
// asked and asked stays false.
struct DriveReport {
    bool asked = false;
    bool disc = false;     // a disc is in the drive and was read
    uint32_t disc_id = 0;
    int album = 0;         // what it was identified as; 0 when not in the catalogue
    int ident_p3 = 0;      // 0 for a known disc; else 1000 + the freedb result
};
Answer ask_drive(Connection& c, DriveReport& report, int timeout_ms = default_answer_ms);

// Album 0 and, from the catalogue given, the album whose header carries the
// disc's id.  False when no answer came.  Album 0 stays in place when the
// disc leaves, so this alone does not tell whether one is in the drive.
bool read_disc(Connection& c, const std::vector<ClientAlbum>& catalogue, DiscInfo& disc,
               int timeout_ms = default_answer_ms);

// The album among albums whose header carries disc_id; 0 when none.
int album_of_disc(const std::vector<ClientAlbum>& albums, uint32_t disc_id);

// The server keeps the CD database lookup of a new disc as 1000 + its
// result: the number of matches it saved (MusicBrainz releases first,
// then CDDB entries), 0 for none, or a negative failure (cd/freedb.h,
// cd/lookup_codes.h); LOOKUP_RUNNING while the lookup runs.  Meaningful for
// a disc not in the catalogue only.
constexpr int LOOKUP_BASE = LOOKUP_RESULT_BASE;
constexpr int LOOKUP_WORST = LOOKUP_RUNNING;  // the lowest value the server reports
constexpr int MAX_MATCHES = 99;    // what a client reads at most
bool is_new_disc(const DriveReport& report);
int lookup_result(const DriveReport& report);
bool lookup_running(const DriveReport& report);
// What a failed lookup result means, for people.
std::string lookup_failure_text(int result);
// How many matches the server saved for the disc of the report.
int match_count(const DriveReport& report);

// The server's file of match n (1..), in its root.  Clients read it with
// HISTORY, so they need not share the server's directories.
std::string match_file(int n);
// Matches 1..count.  A file that holds no entry (the database answered an
// error) gives an entry that is not found.  False when no answer came.
bool read_matches(Connection& c, int count, std::vector<CddbEntry>& matches,
                  int timeout_ms = default_answer_ms);

// The catalogue album of a disc: its table of contents (album 0) with the
// match's artist and titles, or without a match placeholder titles; the
// header carries the disc id, by which a retrieval knows the disc, and no
// track is ripped yet.
ClientAlbum disc_album(const ClientAlbum& toc, uint32_t disc_id, const CddbEntry* match);

constexpr int FIRST_MATCH = -1;  // the first match when there is one, else placeholders

enum class DiscAlbum {
    made,
    cannot_ask,      // the console holds the mode: the server tells the disc only to it
    no_disc,
    in_catalogue,    // the disc is already an album (album.number says which)
    no_such_match,   // the lookup saved fewer matches, or that one holds no entry
    looking_up,      // the lookup of the disc has not ended yet: its matches are still to come
    catalogue_full,
    no_answer,
};
struct DiscAlbumResult {
    DiscAlbum outcome = DiscAlbum::no_answer;
    int match = 0;       // the match the titles came from; 0 for placeholders
    ClientAlbum album;   // made: the album as written
};
// Makes the new disc in the drive a catalogue album: a free number
// (ALBUM_NEW), the album written (ALBUM_WRITE) from match 1..n, 0 for
// placeholder titles, or FIRST_MATCH; then the server is told that the
// disc is that album (the CD WAITING answer, with the match in p3, whose
// cover the server then makes the album's), as for a disc it recognised.
// Another client's ALBUM_NEW between the two can be given the same
// number: the server reserves none.
DiscAlbumResult make_disc_album(Connection& c, int match = FIRST_MATCH,
                                int timeout_ms = default_answer_ms);

// Queues tracks 1..tracks of album for ripping, as RET_QUEUE does one
// track; it stops at the first request not acknowledged.
Acked queue_rips(Connection& c, int album, int tracks, int timeout_ms = default_answer_ms);
