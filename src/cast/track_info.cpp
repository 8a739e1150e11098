/*
 * Fills in an art address: album 12 turns /art/{album}.jpg into /art/0012.jpg; without {album} the
 * template comes back unchanged.
 */
#include "cast/track_info.h"

#include <cstdio>

std::string art_url_for(const std::string& url_template, int album)
{
    std::string out = url_template;
    char number[16];
    snprintf(number, sizeof number, "%04d", album);
    for (size_t at = out.find("{album}"); at != std::string::npos; at = out.find("{album}", at))
        out.replace(at, 7, number);
    return out;
}
