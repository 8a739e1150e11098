/*
 * Checks the arithmetic that turns a disc's track starts into its CDDB id and track lengths, on
 * one small and one long disc, and the reading of "mm:ss" texts back into seconds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cd/disc_id.h"

namespace {

// The last address is the lead-out, not a track, so three addresses describe two tracks.
DiscToc toc_of(const std::vector<int64_t>& lba)
{
    DiscToc toc{};
    toc.tracks = static_cast<int>(lba.size()) - 1;
    for (size_t i = 0; i < lba.size(); ++i) toc.lba[i] = lba[i];
    return toc;
}

std::string duration(int seconds)
{
    char out[6];
    format_duration(seconds, out);
    return out;
}

TEST(DiscId, TheTwoTrackExample)
{
    DiscTimes t = disc_times(toc_of({0, 15000, 30000}));
    // Starts at 2 and 202 seconds have digit sums 2 + 4 = 6; the length is 402 - 2 = 400 = 0x190;
    // two tracks: 06 0190 02.
    EXPECT_EQ(t.disc_id, 0x06019002);
    EXPECT_EQ(duration(t.seconds[0]), "06:40");
    EXPECT_EQ(duration(t.seconds[1]), "03:20");
    EXPECT_EQ(duration(t.seconds[2]), "03:20");
}

// A twelve-track album worked out by hand.  Starts in whole seconds,
// (LBA + 150) / 75: 2 231 453 695 918 1154 1369 1615 1860 2084 2333 2551,
// lead-out 2850.  Digit sums 2+6+12+20+18+11+19+13+15+14+11+13 = 154 = 0x9a;
// length 2850 - 2 = 2848 = 0xb20; 12 tracks: 9a 0b20 0c.
TEST(DiscId, ADozenTracksAsEveryCddbClientComputesThem)
{
    DiscTimes t = disc_times(toc_of({0, 17245, 33862, 52011, 68729, 86418, 102555, 121036,
                                     139372, 156190, 174833, 191207, 213614}));
    EXPECT_EQ(t.disc_id, 0x9A0B200C);
    const char* expected[] = {"47:28", "03:49", "03:42", "04:02", "03:43", "03:56", "03:35",
                              "04:06", "04:05", "03:44", "04:09", "03:38", "04:59"};
    // Entry 0 is the whole disc, the tracks follow from 1.
    for (int i = 0; i <= 12; ++i) EXPECT_EQ(duration(t.seconds[i]), expected[i]) << "entry " << i;
}

TEST(DiscId, DurationTextsReadBack)
{
    static const struct {
        const char* text;
        int seconds;
    } cases[] = {{"03:20", 200}, {"00:02", 2}, {"74:59", 4499}, {"", 0}, {"junk", 0}};
    for (const auto& c : cases) EXPECT_EQ(duration_seconds(c.text), c.seconds) << c.text;
}

}  // namespace
