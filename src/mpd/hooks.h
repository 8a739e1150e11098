// What the server cannot tell yet, each behind one function so that it is
// wired in one place once the server offers it: the volume (a request code
// of its own, every client told of a change) and an album's cover picture.
// Until then there is no mixer and no picture, and the commands answer as
// MPD answers without them.
#pragma once

#include <optional>
#include <string>

#include "client/connection.h"

// The volume 0..100, or nothing without a mixer.
std::optional<int> read_volume(Connection* server);
// Sets the volume; false without a mixer.
bool write_volume(Connection* server, int volume);

struct Picture {
    std::string mime;   // "image/jpeg", "image/png"
    std::string bytes;
};
// The cover of an album, or nothing.
std::optional<Picture> album_picture(Connection* server, int album);
