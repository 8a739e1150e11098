#include "catalogue/links.h"

#include <cstdio>

void link_file_name(int album_no, int track_no, char* out, size_t size)
{
    snprintf(out, size, "%s/%04d_%02d", LINKS_DIR, album_no, track_no);
}

// Links are not read yet: no track belongs to a chain.
bool read_link(int, int, LinkLine&) { return false; }

int chain_members(int, int, TrackRef*, int) { return 0; }
