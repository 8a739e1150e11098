// The CD database client: one CDDB conversation with the freedb server
// (FREEDB_HOST at FREEDB_PORT) about the disc in the drive, whose matching
// entries are saved as Local/freedbfileN for the clients, in UTF-8: the
// server is asked for protocol level 6, and an entry that is not UTF-8 all
// the same is taken as ISO-8859-1.  30 seconds at most; it runs in the
// lookup child (lookup.h).
#pragma once

#include "cd/cd_info.h"

// The number of entries saved (1 and up), 0 for no match, or a failure
// below 0 (-1 host unknown ... -16 time limit during the query).  Album 0
// supplies the track durations of the query.  The entries are saved as
// matches first, first + 1, ...
int freedb(const CdInfo& info, int first = 1);

// Entry n of the match line ("category discid title") fetched from the
// server and saved in Local/freedbfileN, in UTF-8: 0, or -1 when the file
// cannot be created or the entry does not arrive whole.
int cddb_read(int sock, int n, const char* match);

// The SIGALRM handler of the lookup: the time limit has been reached.
void time_out(int sig);
