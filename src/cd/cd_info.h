// What the control process knows of the disc in its drive, and the state of
// the identification and retrieval that goes with it.
#pragma once

#include <cstdint>

// The disc id of no disc: all ones in 32 bits.  Printed with "%8.8lX\n" it is
// the text of CD_EMPTY, and of CDW_DONE when the written disc cannot be read.
constexpr int64_t NO_DISC_ID = 0xffffffffL;

struct CdInfo {
    int32_t disc_ready;   // 1 after CD_READY: album 0 describes the disc in the drive
    int64_t disc_id;      // CDDB identifier of that disc (a 32-bit value)
    int32_t writer_fd;    // client whose backup write runs; 0 = the writer is free
    int32_t album_no;     // album the disc belongs to; 0 = not identified
    int32_t track_count;  // tracks on the disc
    int32_t rip_seconds;  // playing time of the track being ripped
    int32_t ident_code;   // KNOWN_CD or EXOCD, the last identification report
    int32_t ident_p3;     // p3 of that report
    int64_t rip_bytes;    // audio bytes the table of contents gives the track being
                          // ripped; 0 = unknown
};

// Zero at start-up: no disc ready and no backup write under way.
extern CdInfo cd_info;

extern int exo_cd;    // 1: the disc in the drive is not in the catalogue
extern int known_cd;  // 1: a client named the album of the disc
