// What the control process knows of the disc in its drive.
#pragma once

#include <cstdint>

struct CdInfo {
    int32_t disc_ready;   // 1 after CD_READY: album 0 describes the disc in the drive
    int64_t disc_id;      // CDDB identifier of that disc (a 32-bit value)
    int32_t writer_fd;    // client whose backup write runs; 0 = the writer is free
    int32_t album_no;     // album the disc belongs to; 0 = not identified
    int32_t track_count;  // tracks on the disc
    int32_t rip_seconds;  // playing time of the track being ripped
    int32_t ident_code;   // KNOWN_CD or EXOCD, the last identification report
    int32_t ident_p3;     // p3 of that report
};

// Zero at start-up: no disc ready and no backup write under way.
extern CdInfo cd_info;
