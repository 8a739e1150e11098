/*
 * Maps an album number to its art path (7 gives Data/Art/0007) and unlinks that file.
 */
#include "catalogue/album_art.h"

#include <cstdio>
#include <unistd.h>

void art_file_name(int n, char* out, size_t size)
{
    snprintf(out, size, "%s/%04d", ART_DIR, n);
}

bool delete_album_art(int n)
{
    char name[32];
    art_file_name(n, name, sizeof name);
    return unlink(name) == 0;
}
