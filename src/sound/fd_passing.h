// Handing a client's connection from the control process to the player
// over the fd_sock socket pair.
#pragma once

// Sends fd over the Unix socket sock: one data byte and the descriptor.
// 0 when sent; -1 after logging "Failed to send fd: ...".
int send_fd(int sock, int fd);

// Takes one descriptor that is waiting on sock; -1 when none is there
// (logged when the receive fails).  Never waits: the sender passes the
// descriptor before it signals, so a missing one means the send failed.
int recv_fd(int sock);
