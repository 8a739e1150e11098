// The catalogue's answers to clients: the album requests (codes 16..31) and
// the file requests (codes 32..47), each answering on the message it is given.
#pragma once

#include "server/message.h"

// Codes 16..31: album reads, writes, deletion, number allocation, refresh.
void album_request(Message& msg);

// Codes 32..47: entry edits, history and directory reading, the clock, the
// statistics reset and playlist deletion.
void send_file_data(Message& msg);

void send_cd_data(Message& msg);      // ALBUM_READ
void send_track_data(Message& msg);   // TRACK_READ
void edit_file_data(Message& msg);    // EDIT_ARTIST, EDIT_TITLE
void send_history(Message& msg);      // HISTORY
// A connection has ended: the file it was reading with HISTORY is closed.
void history_reader_gone(int64_t origin);
void send_directory(Message& msg);    // DIRLIST
