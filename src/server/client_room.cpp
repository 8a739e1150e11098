/*
 * One pass keeps two candidates, so an ungreeted connection at a later index still beats an idle
 * one found earlier; the strict comparisons leave ties with the lowest index.
 */
#include "server/client_room.h"

int connection_to_close(const ConnectionAge* connections, int count, long now_ms)
{
    int silent = -1, idle = -1;
    for (int i = 0; i < count; ++i) {
        const ConnectionAge& c = connections[i];
        if (!c.in_use) continue;
        if (!c.greeted) {
            if (silent < 0 || c.accepted_ms < connections[silent].accepted_ms) silent = i;
        } else if (!c.listening && now_ms - c.last_message_ms >= idle_wait_ms) {
            if (idle < 0 || c.last_message_ms < connections[idle].last_message_ms) idle = i;
        }
    }
    return silent >= 0 ? silent : idle;
}
