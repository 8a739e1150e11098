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

// CD WAITING (187): a client's answer to which album the waiting disc is.
void cd_waiting_answer(Message& msg);

// A watched child has ended: true when it was the CD supervisor or a ripper,
// which is then dealt with.
bool cd_child_ended(int pid);

// The Master link is lost: the ripper goes with the Local.
void kill_cd_children();
