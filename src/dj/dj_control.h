// The DJ's handler: the transport commands of clients, the reports of the
// picker, preparer and player, audio stream registration and the system
// commands.
#pragma once

#include "server/message.h"

// Codes 64..79 but the CD ones, AUDIO (109) and 161..163.  0, or -1 when a
// picked track's audio file cannot be opened.
int dj_control(Message& msg);

// The end of every DJ and CD case: the acknowledgement when asked for, and on
// the Master with the DJ running the scheduling step.
void dj_common_end(Message& msg, bool acknowledge);

// The scheduling step, when this server is the Master and the DJ runs
// between tracks: something that changed may let a track start.
void run_scheduling_step();

// A watched child has ended: true when it was a player, preparer or picker,
// whose missing report is then made good.
bool dj_child_ended(int pid);

// SIGTERM: the server ends as on STOP_SERVICE, telling every client.
[[noreturn]] void end_service();
