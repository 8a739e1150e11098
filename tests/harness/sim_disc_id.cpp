// The disc id of a simulated disc, worked out with the server's own rule;
// apart from the drive's files, so that tests which do not link the
// server's subsystems can use the drive.
#include "cd/disc_id.h"
#include "harness/sim_drive.h"

namespace mevra_test {

int64_t disc_id_of(const std::vector<int>& seconds)
{
    DiscToc toc{};
    toc.tracks = static_cast<int>(seconds.size());
    int64_t at = 0;
    for (size_t i = 0; i < seconds.size(); ++i) {
        toc.lba[i] = at;
        at += seconds[i] * 75LL;
    }
    toc.lba[seconds.size()] = at;
    return disc_times(toc).disc_id;
}

}  // namespace mevra_test
