// The service loop's reading of one client connection, apart from the
// loop, for a target that feeds a connection by hand and watches what the
// loop hooks receive.
#pragma once

// Serves what client fd (a slot of the client table) has sent by now,
// without waiting: each whole message goes to the message hook (a greeting
// is answered instead), and what has only partly arrived, header or text,
// is kept for the next call.  False when the client has gone or sent what
// cannot be a message; the loop then ends the connection.
bool serve_client(int fd);
