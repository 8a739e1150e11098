// An album's cover art: one file per album, Data/Art/AAAA (no extension;
// JPEG or PNG, told by its first bytes), beside the album files so that a
// Local sees what its Master keeps.  It goes when the album goes.
#pragma once

#include <cstddef>

constexpr const char* ART_DIR = "Data/Art";

// Data/Art/AAAA for album n.
void art_file_name(int n, char* out, size_t size);

// Removes album n's art; true when there was some to remove.
bool delete_album_art(int n);
