// The album art requests (codes 0xc0..0xcf): an album's cover read and
// written in base64 chunks.
//
// ART_READ (0xc0), p2 album, p3 chunk index from 0.  Answer: p1 the number
// of chunks, p2 the album, p3 the chunk index, the text that chunk's
// base64.  No art: p1 0, p2 0xfffe, p3 0, no text.  Failed (a chunk past
// the last, an album number outside the table, a file that cannot be read
// or is no picture): p1 0, p2 0xffff, p3 0, no text.
//
// ART_WRITE (0xc1), p1 the number of chunks, p2 the album, p3 the chunk
// index, the text its base64; sent in order from 0, each acknowledged
// (p2 1, p3 0).  The last chunk commits the whole picture at once and every
// client hears ART_WRITTEN.  p1 0 removes the album's art.  A refusal (the
// album not in the catalogue, a chunk out of order, a picture too big or
// neither JPEG nor PNG) answers p2 0xffff, p3 0 and drops what was sent.
//
// ART_WRITTEN (0xc2), to every client: album p2's art changed; p3 1 it has
// art now, 0 it has none.
#pragma once

#include "server/message.h"

void art_request(Message& msg);
