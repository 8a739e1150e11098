// The CD drive and the retrieval of tracks from discs, as the control
// process sees them: start-up, the CD and retrieval messages, and the ends
// of the CD children.
#pragma once

#include "server/message.h"

// Start-up with a CD drive configured: the supervisor's socket pair, the
// device, its door, and the supervisor itself.
void start_cd();

// GO: a drive whose supervisor is not running gets one, and the Master looks
// for a wanted track to rip.
void cd_on_go();

// CANCEL and the CD and retrieval codes (74..76, 78, 96..111 but AUDIO);
// each ends with the DJ handler's common end.
void cd_control(Message& msg);

// RET_REQ (97) on a Local: the Master asks for a track; a Local with its
// disc in the drive rips it.
void cd_retrieval_request(Message& msg);

// CD WAITING (187): a client's answer to which album the waiting disc is.
void cd_waiting_answer(Message& msg);

// A watched child has ended: true when it was the CD supervisor or a ripper,
// which is then dealt with.
bool cd_child_ended(int pid);

// The server ends (the stop request, or a Local that lost its Master, after
// killing the supervisor): the ripper goes, and what it runs with it.
void kill_cd_children();

// Unlocks the door and ejects the disc; the drive has no ready disc after.
void eject_cd();

// The control process's descriptor of the drive, opened now when start-up
// could not open it; 0 when it still does not open.
int control_drive();
