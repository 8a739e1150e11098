// The disc in the server's CD drive as a client sees it: album 0, which the
// server builds from the disc's table of contents, and the catalogue album
// that carries the same disc id.
#pragma once

#include <cstdint>
#include <vector>

#include "client/albums.h"
#include "client/connection.h"

constexpr int DISC_ALBUM = 0;  // the disc in the drive

struct DiscInfo {
    bool present = false;
    uint32_t disc_id = 0;  // the CDDB disc id in album 0's header
    ClientAlbum toc;       // album 0: "Unknown" tracks with the disc's durations
    int album = 0;         // the catalogue or temporary album of the disc; 0 when none
};

// Album 0 and, from the catalogue given, the album whose header carries the
// disc's id.  False when no answer came.
bool read_disc(Connection& c, const std::vector<ClientAlbum>& catalogue, DiscInfo& disc,
               int timeout_ms = default_answer_ms);

// The album among albums whose header carries disc_id; 0 when none.
int album_of_disc(const std::vector<ClientAlbum>& albums, uint32_t disc_id);
