// A readable account of each message a server broadcasts to its clients:
// track changes, queue and playlist changes, album edits, mode changes, CD
// events and ripping progress.
#pragma once

#include <string>

#include "client/albums.h"
#include "server/message.h"

struct Event {
    std::string kind;         // a short stable name: "playing", "queue", "album", ...
    std::string code_name;    // the message's name in the server's log, or its number
    std::string description;  // one line for people
    int album = -1;           // the album and track concerned, -1 when none
    int track = -1;
    int count = -1;           // entries of a list, freedb matches; -1 when none
    std::string text;         // a playlist or selection name, a disc id, an alert
};

// Describes msg.  With a cache, tracks and albums are named by their
// artist and title (an ALBUM_WRITTEN or ALBUM_DELETED makes the cache forget
// that album first).
Event describe_broadcast(const Message& msg, AlbumCache* cache = nullptr);

// "AAAA/TT Artist - Title" for a track, or "AAAA/TT" when it is not known.
std::string track_label(int album, int track, AlbumCache* cache);
