// Deleting an album with its audio files and cover art (ALBUM_DELETE), the
// way every client should: not while one of its tracks plays or is queued,
// unless the caller insists.
#pragma once

#include <vector>

#include "client/connection.h"
#include "client/request.h"

enum class AlbumDelete {
    deleted,
    no_such_album,
    in_use,     // a track of it plays or is queued, and force was not given
    no_answer,  // a request went unanswered (request names it)
};
struct AlbumDeleteResult {
    AlbumDelete outcome = AlbumDelete::no_answer;
    int playing_track = 0;           // in_use: the album's track that plays, 0 for none
    std::vector<int> queued_tracks;  // in_use: its tracks in the queue, in queue order
    const char* request = "";
};

// Deletes catalogue album n (1..3000).  The check and the deletion are two
// requests: a track queued in between is taken out of the queue by the
// server's audit of the playlists, as with force.
AlbumDeleteResult delete_album(Connection& c, int n, bool force, int timeout_ms = default_answer_ms);
