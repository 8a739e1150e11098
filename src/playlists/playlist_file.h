// Whole playlist files: the path of a name and the rewrite of a chain.
#pragma once

#include <cstddef>

#include "playlists/chain.h"
#include "server/atomic_file.h"

constexpr size_t PLAYLIST_PATH_SIZE = 96;  // "PlayLists/" and a name of 79

// "PlayLists/name" into path (PLAYLIST_PATH_SIZE bytes).
void playlist_path(char* path, const char* name);

// Replaces the file at path with one entry line per node, stamps kept, and
// the lines its reader kept back where they stood, so that a failed write
// leaves the old file whole.
WriteResult write_chain_file(const char* path, const ChainNode* head,
                             const KeptLines* kept = nullptr);

// True for a plain file name: no "/", not "." or "..", not empty.  Every
// name a client gives for a file in PlayLists passes this first.
bool plain_file_name(const char* name);

// OFFLINE_PLIST_READ: a playlist file in short form, without making it the queue.
void offline_playlist_read(Message& msg);
