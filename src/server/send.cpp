#include "server/send.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "server/log.h"
#include "server/service.h"
#include "server/startup.h"
#include "server/stream_owner.h"

namespace {

// One encode buffer for every send: sends never overlap in one process.
char send_buffer[MESSAGE_HEADER_SIZE + MESSAGE_TEXT_MAX + 1];

// Each client slot's backlog ring, allocated once with the table.
char backlog_ring[MAXCLIENT][client_backlog_max];

enum class Sent { whole, queued, failed, overflow };

bool write_all_at_once(int fd, const char* buf, size_t n)
{
    ssize_t written = write(fd, buf, n);
    return written == static_cast<ssize_t>(n);
}

// A client's socket is shared with the player, so it stays blocking for
// the player's writes; the control process asks for non-blocking sends
// call by call instead.
ssize_t send_now(int fd, const iovec* parts, int count)
{
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(parts);
    m.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        ssize_t n = sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

char* ring_of(const ClientSlot& slot) { return backlog_ring[&slot - clients]; }

void append_backlog(ClientSlot& slot, const char* buf, size_t n)
{
    char* ring = ring_of(slot);
    size_t tail = (slot.out_head + slot.out_len) % client_backlog_max;
    size_t first = n < client_backlog_max - tail ? n : client_backlog_max - tail;
    memcpy(ring + tail, buf, first);
    memcpy(ring, buf + first, n - first);
    slot.out_len += static_cast<uint32_t>(n);
}

// Sends buf to a client: at once when nothing of it waits and the socket
// takes it, otherwise behind what waits.  The message goes into the backlog
// whole or not at all.
Sent send_to_client(ClientSlot& slot, const char* buf, size_t n)
{
    if (slot.out_len == 0 && claim_stream(slot.fd, STREAM_CONTROL)) {
        iovec part{const_cast<char*>(buf), n};
        ssize_t w = send_now(slot.fd, &part, 1);
        if (w < 0) {
            release_stream(slot.fd, STREAM_CONTROL);
            return Sent::failed;
        }
        if (static_cast<size_t>(w) == n) {
            release_stream(slot.fd, STREAM_CONTROL);
            return Sent::whole;
        }
        // A message cut on the wire keeps the word until its rest is out.
        if (w == 0) release_stream(slot.fd, STREAM_CONTROL);
        append_backlog(slot, buf + w, n - static_cast<size_t>(w));
        return Sent::queued;
    }
    if (client_backlog_max - slot.out_len < n) return Sent::overflow;
    append_backlog(slot, buf, n);
    return Sent::queued;
}

ClientSlot* client_slot(int fd)
{
    for (ClientSlot& slot : clients)
        if (slot.in_use && slot.fd == fd) return &slot;
    return nullptr;
}

void log_failure(int dest, int fd, int err, Message& msg)
{
    mevralog("Client(%d) fd=%d Write to Socket failed (3) - %s", dest, fd, strerror(err));
    pr_msg(5433, msg);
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
// A client past its bound has stopped reading and is dropped.
int broadcast(Message& msg, size_t n, int dest)
{
    int result = 0;
    for (ClientSlot& slot : clients) {
        if (!qualifies(slot, dest, msg.origin)) continue;
        switch (send_to_client(slot, send_buffer, n)) {
        case Sent::whole:
        case Sent::queued: break;
        case Sent::failed: result = -1; break;
        case Sent::overflow:
            log_failure(dest, slot.fd, ENOBUFS, msg);
            drop_client(slot.fd);
            result = -1;
            break;
        }
    }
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
        return broadcast(msg, n, dest);
    case DEST_CONSOLE:
        if (console_fd == 0) return broadcast(msg, n, dest);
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
    // Children's socket pairs and the Master link are not clients: their
    // readers always read, so those writes stay blocking and whole.
    ClientSlot* slot = client_slot(fd);
    if (!slot) {
        if (write_all_at_once(fd, send_buffer, n)) return 0;
        log_failure(dest, static_cast<int>(msg.origin), errno, msg);
        if (dest == DEST_ORIGIN) drop_client(fd);
        return -1;
    }
    switch (send_to_client(*slot, send_buffer, n)) {
    case Sent::whole:
    case Sent::queued: return 0;
    case Sent::failed:
        log_failure(dest, static_cast<int>(msg.origin), errno, msg);
        if (dest == DEST_ORIGIN) drop_client(fd);
        return -1;
    case Sent::overflow:
        log_failure(dest, fd, ENOBUFS, msg);
        drop_client(fd);
        return -1;
    }
    return -1;
}

bool backlog_blocked(const ClientSlot& slot)
{
    return slot.out_len > 0 && stream_held_by_other(slot.fd, STREAM_CONTROL);
}

bool send_backlog(ClientSlot& slot)
{
    if (slot.out_len == 0) return true;
    bool cut = stream_held_by(slot.fd, STREAM_CONTROL);  // a message is half out
    if (!claim_stream(slot.fd, STREAM_CONTROL)) return true;  // the player is mid-block
    const char* ring = ring_of(slot);
    size_t first = client_backlog_max - slot.out_head;
    if (first > slot.out_len) first = slot.out_len;
    iovec parts[2] = {{const_cast<char*>(ring + slot.out_head), first},
                      {const_cast<char*>(ring), slot.out_len - first}};
    ssize_t w = send_now(slot.fd, parts, parts[1].iov_len ? 2 : 1);
    if (w < 0) return false;
    if (w == 0 && !cut) {
        release_stream(slot.fd, STREAM_CONTROL);
        return true;
    }
    slot.out_head = static_cast<uint32_t>((slot.out_head + w) % client_backlog_max);
    slot.out_len -= static_cast<uint32_t>(w);
    if (slot.out_len == 0) {
        slot.out_head = 0;
        release_stream(slot.fd, STREAM_CONTROL);
    }
    return true;
}

void echo(Message& msg) { send_msg(msg, DEST_ORIGIN); }

void acknowledge(Message& msg)
{
    msg.p2 = 1;
    msg.p3 = 0;
    msg.text[0] = '\0';
    send_msg(msg, DEST_ORIGIN);
}
