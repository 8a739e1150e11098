/*
 * Fetches the parts of the state in turn, stopping at the first request that fails.
 */
#include "client/server_state.h"

bool read_server_state(Connection& c, ServerState& state)
{
    std::vector<int> others;
    for (int n = 9000; n <= 9019; ++n) others.push_back(n);
    others.push_back(0);  // the disc in the drive
    // The queue passes on any result but failed.
    return read_catalogue(c, state.albums) && read_albums(c, others, state.albums) &&
           read_playlist(c, QUEUE_NAME, state.queue) != ListRead::failed && list_playlists(c, state.playlists) &&
           get_mode(c, state.mode) == Answer::received;
}
