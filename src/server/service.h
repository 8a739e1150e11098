// The service loop: one select over the listening socket, the Master link,
// the children's report sockets and up to MAXCLIENT client connections.
#pragma once

#include <cstdint>

#include "server/message.h"

constexpr int MAXCLIENT = 16;

struct ClientSlot {
    int32_t in_use;  // 1 while the slot holds a connection
    int32_t fd;      // the connection's descriptor
    int32_t audio;   // 1 while it receives the audio stream (skipped by DEST_CLIENTS)
};

extern ClientSlot clients[MAXCLIENT];
extern int console_fd;       // the console client, 0 = none
extern int last_fixed_sock;  // highest descriptor that is not a client connection
extern int c_sock;           // the listening service socket

// Opens the listening socket on port; -1 after the reason on standard error.
int open_service(int port);

// Serves for ever; ends the process (1: Master lost or select failed,
// 2: accept failed).
[[noreturn]] void service_loop();

// A reply to fd failed: free its slot and the console mark, close it.
void drop_client(int fd);

// Reads one framed message from fd into msg: the 23-character header in one
// read, then the declared text.  False means the connection is to be treated
// as gone (end of file, error, short or malformed header, a length above
// MESSAGE_TEXT_MAX, or text that does not arrive within a few seconds).
// bytes_read tells how many header bytes one read returned.
bool read_message(int fd, Message& msg, int& bytes_read, char* header_out);
