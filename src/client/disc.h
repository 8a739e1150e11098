// The disc in the server's CD drive as a client sees it: album 0, which the
// server builds from the disc's table of contents, and the catalogue album
// that carries the same disc id.
#pragma once

#include <cstdint>
#include <vector>

#include "client/albums.h"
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
