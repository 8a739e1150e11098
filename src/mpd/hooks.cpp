#include "mpd/hooks.h"

#include <map>

#include "client/art.h"

namespace {

// What the server said of each album asked for: its picture, or none.
std::map<int, std::optional<Picture>> pictures;

}  // namespace

std::optional<int> read_volume(Connection*) { return std::nullopt; }

bool write_volume(Connection*, int) { return false; }

std::optional<Picture> album_picture(Connection* server, int album)
{
    if (auto known = pictures.find(album); known != pictures.end()) return known->second;
    if (!server) return std::nullopt;
    AlbumArt art;
    switch (read_art(*server, album, art)) {
    case ArtRead::found:
        return pictures[album] = Picture{art.mime_type, std::string(art.bytes.begin(), art.bytes.end())};
    case ArtRead::none:
    case ArtRead::failed: return pictures[album] = std::nullopt;
    case ArtRead::no_answer: break;  // asked again next time
    }
    return std::nullopt;
}

void forget_album_picture(int album) { pictures.erase(album); }
