// How tracks, albums and lists appear in mevractl's output, as table cells
// and as JSON, so that every verb shows them alike.
#pragma once

#include <string>
#include <vector>

#include "client/albums.h"
#include "client/playlists.h"
#include "mevractl/context.h"
#include "mevractl/table.h"

json album_json(const ClientAlbum& album, bool with_tracks);
json track_json(int album, int track, const AlbumEntry* entry);

// A list of tracks (queue, playlist) with the catalogue's texts: a table of
// positions and a total, or JSON.  Tracks missing from the catalogue show
// as such; albums that went unanswered end the verb.
json list_json(Context& ctx, const std::vector<ListEntry>& entries, AlbumCache& albums);
void print_list(Context& ctx, const std::vector<ListEntry>& entries, AlbumCache& albums);

// An album and track number from the command line: 1..3000 or 9000..9019,
// 1..99.  Anything else is a usage error.
void check_track_numbers(int album, int track);
void check_album_number(int album);

// A local time as "YYYY-MM-DD HH:MM:SS"; "-" for 0.
std::string local_time(long long seconds);
