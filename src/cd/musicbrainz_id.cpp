#include "cd/musicbrainz_id.h"

#include <discid/discid.h>

#include <memory>

#include "server/log.h"

namespace {

// The drive gives addresses from the end of the lead-in; the id counts
// from its start.
constexpr int lead_in_frames = 150;
// An Enhanced CD's data session follows the audio one after a gap: its
// lead-out, lead-in and pre-gap.  The service knows such a disc by its
// audio session alone, which ends that much before the data track.
constexpr int session_gap_frames = 11400;

struct DiscIdFree {
    void operator()(DiscId* d) const { discid_free(d); }
};

}  // namespace

std::string musicbrainz_disc_id(const DiscToc& toc)
{
    int n = toc.tracks;
    if (n < 1 || n > MAX_DISC_TRACKS) return "";
    int64_t leadout = toc.lba[n];
    // Data tracks after the last audio track make the second session.
    while (n > 0 && toc.data[n - 1]) leadout = toc.lba[--n] - session_gap_frames;
    if (n == 0 || leadout <= toc.lba[n - 1]) return "";
    std::unique_ptr<DiscId, DiscIdFree> disc(discid_new());
    if (!disc) return "";
    int offsets[MAX_DISC_TRACKS + 1] = {};
    offsets[0] = static_cast<int>(leadout + lead_in_frames);
    for (int i = 1; i <= n; ++i) offsets[i] = static_cast<int>(toc.lba[i - 1] + lead_in_frames);
    if (!discid_put(disc.get(), 1, n, offsets)) {
        mevralog("MusicBrainz disc id refused - %s", discid_get_error_msg(disc.get()));
        return "";
    }
    return discid_get_id(disc.get());
}
