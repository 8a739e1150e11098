// An album's cover art as a client sees it: read whole from the server, or
// sent to it, in the chunks of ART_READ and ART_WRITE (the server keeps it
// as Data/Art/AAAA and tells every client with ART_WRITTEN).
#pragma once

#include <string>
#include <vector>

#include "catalogue/art_text.h"
#include "client/connection.h"
#include "client/request.h"

struct AlbumArt {
    std::vector<unsigned char> bytes;
    std::string mime_type;  // "image/jpeg" or "image/png"
};

enum class ArtRead {
    found,
    none,       // the album has no art
    failed,     // the server could not give it (no such album number, an unreadable file)
    no_answer,  // the connection failed or an answer did not come
};
ArtRead read_art(Connection& c, int album, AlbumArt& art, int timeout_ms = default_answer_ms);

// Sends the picture as album's art (bytes empty: removes its art).  Refused
// when the album is not in the catalogue, or the picture is larger than
// ART_MAX_BYTES or neither JPEG nor PNG.
Acked write_art(Connection& c, int album, const std::vector<unsigned char>& bytes,
                int timeout_ms = default_answer_ms);
