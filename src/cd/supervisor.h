// The CD supervisor: the child that watches the drive once a second,
// reports a disc's arrival (CD_READY, with album 0 written to Local/cd0000)
// and its departure (CD_EMPTY), and runs the backup writes the control
// process hands it, because it is the one process that otherwise touches
// the drive.
#pragma once

#include <cstdint>
#include <sys/types.h>

// Forks the supervisor: its pid in the control process, -1 when the fork
// failed.  Never returns in the child.
int cd_check();

// In a CD child: the client connections it inherited are closed, so that
// a connection the control process ends (or drops) is not held open by a
// child for as long as it runs; a supervisor started again by GO runs to
// the end of the server.
void close_client_connections();

// The supervisor's own memory.
struct SupervisorState {
    int64_t last_reported;  // disc id last reported; NO_DISC_ID when none is
    int64_t current;        // id read in this cycle; NO_DISC_ID no disc, 0 unreadable
    int write_pending;      // 1 from a backup write until the next poll is reported
    int write_album;        // album of the last write request
    pid_t parent;           // the control process
};

SupervisorState initial_supervisor_state(pid_t parent);

enum class CycleEnd {
    polled,     // the drive was looked at (or a write was done)
    no_device,  // the device does not open: wait before the next cycle
    failed,     // the supervisor must end with status 1
};

// One cycle: waits up to wait_ms for a write request, checks the parent,
// polls the drive and reports.
CycleEnd supervisor_cycle(SupervisorState& s, int wait_ms);

// Album 0 for the table of contents, in this process's table and in
// Local/cd0000; false (logged) when the file cannot be written.
struct DiscToc;
struct DiscTimes;
bool write_disc_album(const DiscToc& toc, const DiscTimes& times);
