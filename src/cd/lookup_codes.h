// The results of a lookup beyond the CDDB conversation's own (0 and up,
// and -1..-16, freedb.h): what the control process keeps as 1000 + the
// result in ident_p3 and its clients read back.
#pragma once

constexpr int MUSICBRAINZ_UNREACHABLE = -17;  // no connection to MUSICBRAINZ_URL
constexpr int MUSICBRAINZ_TIMEOUT = -18;      // the answer did not come whole in time
constexpr int MUSICBRAINZ_TOO_LONG = -19;     // the answer passed its bound
constexpr int MUSICBRAINZ_MALFORMED = -20;    // an answer that is not the service's JSON, or an error status
constexpr int LOOKUP_LOST = -21;              // the lookup ended without telling its result
constexpr int LOOKUP_RUNNING = -22;           // the lookup is still under way

// ident_p3 of a disc not in the catalogue: this base plus the result.
constexpr int LOOKUP_RESULT_BASE = 1000;
