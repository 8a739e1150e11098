// The lookup of a disc the catalogue does not hold, in a child of its own
// so that the control process serves on while the services answer: first
// MusicBrainz (musicbrainz.h), then the CDDB server (freedb.h), their
// matches numbered on from one another in Local/freedbfileN.  The child
// leaves its result in a file; when its end is noticed the control process
// takes the result into ident_p3 and sends the identification report.
#pragma once

// Forks the lookup of the disc cd_info describes (album 0 loaded); a
// lookup still under way for an earlier disc is stopped first.  False
// when no child could be started.
bool start_lookup();

// When pid is the lookup's: its result taken and reported; true.
bool lookup_ended(int pid);

// The disc has gone (or the server stops): the lookup under way, if any, is
// ended and its result never reported.
void cancel_lookup();

// The lookup under way; 0 when none.
int lookup_child();

// What a lookup of both sources comes to: every match saved, else the
// failure of the first source that failed, else no match.
int combined_result(int musicbrainz_result, int cddb_result);
