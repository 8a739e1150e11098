// Sending a message from the control process or a child: to the sender, the
// console, every client, the others, the Master, or one descriptor.
#pragma once

#include "server/message.h"

enum Destination : int {
    DEST_ORIGIN = -1,   // the descriptor in origin
    DEST_CONSOLE = -2,  // the console client, else as DEST_CLIENTS
    DEST_CLIENTS = -3,  // every client not receiving audio
    DEST_OTHERS = -4,   // every client but origin, audio clients included
    DEST_MASTER = -5,   // a Local's link to its Master; nothing on the Master
};

// Sends msg to dest (a Destination or a descriptor >= 0).
// 0 = sent or nothing to send, -1 = a write failed.
int send_msg(Message& msg, int dest);

// The two reply habits.  Echo: msg back to its sender unchanged.
// Acknowledgement: msg back to its sender with p2 1, p3 0 and no text.
void echo(Message& msg);
void acknowledge(Message& msg);
