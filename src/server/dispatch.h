// Routes every message the loop has read to the handler of its code family.
#pragma once

#include "server/message.h"

void process_message(Message& msg);

// True for a plain file name: no "/", not "." or "..", not empty.
bool plain_file_name(const char* name);

// OFFLINE_PLIST_READ: a playlist file in short form, without making it the queue.
void offline_playlist_read(Message& msg);
