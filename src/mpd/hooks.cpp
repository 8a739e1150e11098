#include "mpd/hooks.h"

std::optional<int> read_volume(Connection*) { return std::nullopt; }

bool write_volume(Connection*, int) { return false; }

std::optional<Picture> album_picture(Connection*, int) { return std::nullopt; }
