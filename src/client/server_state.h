// What a gateway mirrors of a server, read in one go when its link starts:
// every album (the catalogue, the temporary albums and the disc in the
// drive), the queue, the names of the playlists and the playing mode.
#pragma once

#include <string>
#include <vector>

#include "client/albums.h"
#include "client/connection.h"
#include "client/modes.h"
#include "client/playlists.h"

struct ServerState {
    std::vector<ClientAlbum> albums;
    std::vector<ListEntry> queue;
    std::vector<std::string> playlists;  // every name, the queue's among them
    ModeReport mode;
};

// False when a request went unanswered or failed.
bool read_server_state(Connection& c, ServerState& state);
