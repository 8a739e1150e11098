// What the server tells besides the catalogue and the queue, each behind one
// function: the volume (a request of its own, every client told of a
// change; a server that does not answer it has no mixer, and the commands
// answer as MPD answers without one) and an album's cover picture.
#pragma once

#include <optional>
#include <string>

#include "client/connection.h"

// The volume 0..100, or nothing without a mixer.
std::optional<int> read_volume(Connection* server);
// Sets the volume; false without a mixer.
bool write_volume(Connection* server, int volume);
// The server told of a change (a VOLUME broadcast), or nothing is known any
// more (the link to it was started anew).
void note_volume(std::optional<int> volume);

struct Picture {
    std::string mime;   // "image/jpeg", "image/png"
    std::string bytes;
};
// The cover of an album, or nothing.  Read from the server once (a client
// reads a picture in many chunks) and kept until forget_album_picture.
std::optional<Picture> album_picture(Connection* server, int album);
// The server announced that album's art changed, or the album went.
void forget_album_picture(int album);
