// The MusicBrainz disc id of a table of contents, by which the MusicBrainz
// web service knows a disc: computed by libdiscid from the tracks' starts
// and the lead-out, as every MusicBrainz client computes it.
#pragma once

#include <string>

#include "cd/disc_id.h"

// The 28-character id; "" when libdiscid refuses the table or the disc has
// no audio.  Data tracks at the end (an Enhanced CD's second session) are
// left out, as the service leaves them; a data track first (a mixed-mode
// disc) counts, as it does there.
std::string musicbrainz_disc_id(const DiscToc& toc);
