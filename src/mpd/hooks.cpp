#include "mpd/hooks.h"

#include <map>

#include "client/art.h"
#include "client/volume.h"

namespace {

// What the server said of each album asked for: its picture, or none.
std::map<int, std::optional<Picture>> pictures;
// The server's volume as last heard (its answers and its broadcasts), so
// that a status costs no round trip; nothing until it is asked.
std::optional<int> volume;

}  // namespace

std::optional<int> read_volume(Connection* server)
{
    if (volume || !server) return volume;
    int v = -1;
    if (read_volume(*server, v) == Answer::received) volume = v;
    return volume;
}

bool write_volume(Connection* server, int wanted)
{
    int v = -1;
    if (!server || set_volume(*server, wanted, v) != Answer::received) return false;
    volume = v;
    return true;
}

void note_volume(std::optional<int> heard) { volume = heard; }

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
