#include "server/send.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "server/log.h"
#include "server/service.h"
#include "server/startup.h"

namespace {

// One encode buffer for every send: sends never overlap in one process.
char send_buffer[MESSAGE_HEADER_SIZE + MESSAGE_TEXT_MAX + 1];

bool write_all_at_once(int fd, const char* buf, size_t n)
{
    ssize_t written = write(fd, buf, n);
    return written == static_cast<ssize_t>(n);
}

bool qualifies(const ClientSlot& slot, int dest, int64_t origin)
{
    if (!slot.in_use) return false;
    if (dest == DEST_OTHERS) return slot.fd != origin;
    return !slot.audio;  // DEST_CLIENTS, and DEST_CONSOLE without a console
}

// A connection that has just gone (its client ended before the loop read
// its end) fails its write; the clients after it in the table still get
// the message, or one departing client would cut every later one off from
// what the server tells them.  The loop notices the dead connection itself.
int broadcast(const char* buf, size_t n, int dest, int64_t origin)
{
    int result = 0;
    for (const ClientSlot& slot : clients)
        if (qualifies(slot, dest, origin) && !write_all_at_once(slot.fd, buf, n)) result = -1;
    return result;
}

}  // namespace

int send_msg(Message& msg, int dest)
{
    signal(SIGPIPE, SIG_IGN);
    size_t n = encode_message(msg, send_buffer);

    int fd;
    switch (dest) {
    case DEST_CLIENTS:
    case DEST_OTHERS:
        return broadcast(send_buffer, n, dest, msg.origin);
    case DEST_CONSOLE:
        if (console_fd == 0) return broadcast(send_buffer, n, dest, msg.origin);
        fd = console_fd;
        break;
    case DEST_MASTER:
        if (master) return 0;
        fd = master_sock;
        break;
    case DEST_ORIGIN:
        fd = static_cast<int>(msg.origin);
        break;
    default:
        fd = dest;
        break;
    }
    if (write_all_at_once(fd, send_buffer, n)) return 0;

    mevralog("Client(%d) fd=%d Write to Socket failed (3) - %s", dest,
             static_cast<int>(msg.origin), strerror(errno));
    pr_msg(5433, msg);
    if (dest == DEST_ORIGIN) drop_client(static_cast<int>(msg.origin));
    return -1;
}

void echo(Message& msg) { send_msg(msg, DEST_ORIGIN); }

void acknowledge(Message& msg)
{
    msg.p2 = 1;
    msg.p3 = 0;
    msg.text[0] = '\0';
    send_msg(msg, DEST_ORIGIN);
}
