/*
 * Asks the server in up to four steps: ALBUM_READ, then unless forced the play mode and the queue,
 * and last ALBUM_DELETE, so a failure in the checks leaves the album untouched.
 */
#include "client/album_delete.h"

#include "client/albums.h"
#include "client/modes.h"
#include "client/playlists.h"

AlbumDeleteResult delete_album(Connection& c, int n, bool force, int timeout_ms)
{
    // The outcome starts as no_answer, so the early returns below need only name the request that
    // failed.
    AlbumDeleteResult result;
    ClientAlbum album;
    switch (read_album(c, n, album, timeout_ms)) {
    case AlbumRead::found: break;
    case AlbumRead::failed: result.request = "ALBUM_READ"; return result;
    default: result.outcome = AlbumDelete::no_such_album; return result;
    }
    if (!force) {
        ModeReport mode;
        if (get_mode(c, mode, timeout_ms) != Answer::received) {
            result.request = "GET_MODE";
            return result;
        }
        if (mode.now.playing && mode.now.album == n) result.playing_track = mode.now.track;
        std::vector<ListEntry> queue;
        if (read_playlist(c, QUEUE_NAME, queue, timeout_ms) == ListRead::failed) {
            result.request = "OFFLINE_PLIST_READ";
            return result;
        }
        // A track queued twice is listed twice.
        for (const ListEntry& e : queue)
            if (e.album == n) result.queued_tracks.push_back(e.track);
        if (result.playing_track || !result.queued_tracks.empty()) {
            result.outcome = AlbumDelete::in_use;
            return result;
        }
    }
    auto reply = new_message();
    // Without an answer the outcome stays no_answer, though the server may already have deleted
    // the album.
    if (request(c, ALBUM_DELETE, n, 0, "", *reply, timeout_ms) != Answer::received) {
        result.request = "ALBUM_DELETE";
        return result;
    }
    result.outcome = AlbumDelete::deleted;
    return result;
}
