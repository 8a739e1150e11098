#include "client/disc.h"

int album_of_disc(const std::vector<ClientAlbum>& albums, uint32_t disc_id)
{
    if (disc_id == 0) return 0;
    for (const ClientAlbum& a : albums)
        if (a.number != DISC_ALBUM && static_cast<uint32_t>(a.header().last_picked) == disc_id)
            return a.number;
    return 0;
}

bool read_disc(Connection& c, const std::vector<ClientAlbum>& catalogue, DiscInfo& disc,
               int timeout_ms)
{
    disc = DiscInfo{};
    switch (read_album(c, DISC_ALBUM, disc.toc, timeout_ms)) {
    case AlbumRead::failed: return false;
    case AlbumRead::found: break;
    default: return true;
    }
    disc.present = true;
    // The header's last_picked word holds the disc id.
    disc.disc_id = static_cast<uint32_t>(disc.toc.header().last_picked);
    disc.album = album_of_disc(catalogue, disc.disc_id);
    return true;
}
