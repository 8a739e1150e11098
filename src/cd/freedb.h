// The CD database client: one CDDB conversation with the freedb server
// (FREEDB_HOST at FREEDB_PORT) about the disc in the drive, whose matching
// entries are saved as Local/freedbfileN for the clients.  The lookup
// blocks the control process, for 30 seconds at most.
#pragma once

#include "cd/cd_info.h"

// The number of entries saved (1 and up), 0 for no match, or a failure
// below 0 (-1 host unknown ... -16 time limit during the query).  Album 0
// supplies the track durations of the query.
int freedb(const CdInfo& info);

// Entry n of the match line ("category discid title") fetched from the
// server and saved in Local/freedbfileN: 0, or -1 when the file cannot be
// created or the entry does not arrive whole.
int cddb_read(int sock, int n, const char* match);

// The SIGALRM handler of the lookup: the time limit has been reached.
void time_out(int sig);
