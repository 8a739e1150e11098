#include "dj/dj_control.h"

#include "dj/track_slot.h"
#include "playlists/progression.h"
#include "server/send.h"
#include "server/startup.h"

void acknowledge(Message& msg)
{
    msg.p2 = 1;
    msg.p3 = 0;
    msg.text[0] = '\0';
    send_msg(msg, DEST_ORIGIN);
}

void dj_common_end(Message& msg, bool ack)
{
    if (ack) acknowledge(msg);
    if (master && auto_dj_state == DJ_RUNNING) process_playlist();
}

int dj_control(Message& msg)
{
    dj_common_end(msg, false);
    return 0;
}

bool dj_child_ended(int) { return false; }
