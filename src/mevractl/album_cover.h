// An album's cover for import: the first embedded front cover among its
// tracks, else a picture named cover, folder or front in the album's folder
// or its disc folders.  Only JPEG and PNG of at most ART_MAX_BYTES count.
#pragma once

#include <string>
#include <vector>

#include "mevractl/album_plan.h"

// The cover's bytes (none when the album has none) and where they came
// from into from.
std::vector<unsigned char> find_cover(const PlannedAlbum& album, std::string& from);
