// Ripping one track: the ripper child, which runs cdparanoia on the disc in
// the drive and reports RIP_DONE, and what the control process does with
// that report.
#pragma once

#include <cstdint>

#include "server/message.h"

extern int32_t rip_pid;   // the ripper, 0 = none runs
extern int32_t para_pid;  // inside the ripper: its cdparanoia process

// Starts ripping retrieve_track, whose retrieval the caller has marked as
// running and whose rip_seconds it has set.  Does nothing while a ripper
// runs; an ALERT to the clients when ripping is impossible.
void rip_track();

// RIP_DONE from the ripper: the track is marked online or given up, and the
// next wanted track follows.
void rip_done(Message& msg);

// RET_FAILED from a Local on the Master: the track leaves the queue, and a
// retrieval the Local was carrying out ends as a failed rip here would.
void local_rip_failed(Message& msg);

// The end of a retrieval of album a, ripped here or by a Local: the next
// wanted track of the same disc comes first, RET_FINAL when there is none.
// eject_when_done: the disc in this drive was the one ripped.
void end_retrieval(int a, bool eject_when_done);

// A watched child has ended: true when it was a ripper whose report is
// still owed, which then counts as a failed rip.
bool ripper_ended(int pid);

// CANCEL: stops the ripper and waits for it.
void stop_ripper();

// Kills a ripper (and with it its cdparanoia), for a server that ends.
void kill_ripper();

// Marks track t of album a ripped (reread: from the album's file as it now
// is), keeping online_tracks the count of ripped catalogue tracks: a track
// ripped again, or one of a temporary album, does not add to it.
void mark_ripped(int a, int t, bool reread);

// True when the track's audio file is as long as the table of contents says
// (a header's difference allowed); logged when it is not.
bool rip_file_complete(int album_no, int track_no);
