// The service loop: one select over the listening socket, the Master link,
// the children's report sockets and up to MAXCLIENT client connections.
#pragma once

#include <cstdint>

#include "server/message.h"

constexpr int MAXCLIENT = 16;

// Bytes of whole messages a client may have waiting to be sent.  The control
// process never waits for a client: what the socket does not take at once
// waits here, and a client that falls this far behind has stopped reading
// and is dropped.
constexpr uint32_t client_backlog_max = 1u << 20;

struct ClientSlot {
    int32_t in_use;     // 1 while the slot holds a connection
    int32_t fd;         // the connection's descriptor
    int32_t audio;      // 1 while it receives the audio stream (skipped by DEST_CLIENTS)
    uint32_t out_head;  // backlog: where its oldest unsent byte lies in the slot's ring
    uint32_t out_len;   // backlog: unsent bytes, 0 = none
};

extern ClientSlot clients[MAXCLIENT];
extern int console_fd;       // the console client, 0 = none
extern int last_fixed_sock;  // highest descriptor that is not a client connection
extern int c_sock;           // the listening service socket

// Opens the listening socket on port; -1 after the reason on standard error.
int open_service(int port);

// What the loop hands to the layer above it, which knows the subsystems.
struct LoopHooks {
    void (*message)(Message& msg);  // every message read, except the greeting
    void (*client_gone)(int fd);    // a client connection has ended (its slot is free)
    void (*master_lost)();          // a Local lost its Master; the loop then exits 1
    void (*child_ended)(int pid);   // a watched child has ended and been reaped
    void (*terminate)();            // SIGTERM: the server is to end now
};

// The hooks the loop and serve_waiting_messages use; service_loop sets them,
// a test of handlers without the loop sets them here.
void use_loop_hooks(const LoopHooks& hooks);

// Serves for ever with the hooks; ends the process (1: Master lost or select
// failed, 2: accept failed).
[[noreturn]] void service_loop(const LoopHooks& hooks);

// Reads and hands on, one by one, the messages that are waiting on fd right
// now; returns without waiting when there are none.  A child's end is
// noticed apart from its report, so the report it sent before it ended is
// served first.
void serve_waiting_messages(int fd);

// Work too long to do between two messages in one go (the rewrite of the
// whole catalogue): the loop calls slice once on each pass, after what was
// ready, and does not wait in select until slice returns false, when the
// work is done.  One such work at a time: a new one replaces the one under
// way.
void run_between_messages(bool (*slice)());

// Runs the work under way between messages to its end at once, as the loop
// would over its next passes: for a target that drives handlers without
// the loop.
void finish_work_between_messages();

// A write to fd failed or its backlog is full: free its slot and the console
// mark, close it, and end what is tied to the connection as when it ends.
void drop_client(int fd);
