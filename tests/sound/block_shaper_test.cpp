#include <gtest/gtest.h>
#include <vector>

#include "sound/block_shaper.h"

namespace {

BlockShaper shaper;

// One full block of frames made by f(frame, channel).
template <typename F>
std::vector<int16_t> block(F f, int frames = chunk_size)
{
    std::vector<int16_t> s(2 * frames);
    for (int i = 0; i < frames; ++i) {
        s[2 * i] = static_cast<int16_t>(f(i, 0));
        s[2 * i + 1] = static_cast<int16_t>(f(i, 1));
    }
    return s;
}

int shape(const std::vector<int16_t>& in)
{
    int j = shaper.split(in.data(), static_cast<int>(in.size()));
    shaper.shape(j);
    return j;
}

TEST(BlockShaper, GainTruncatesAndSaturates)
{
    struct Case {
        float scale, comp;
        int16_t in, out;
    };
    const Case cases[] = {
        {1.5f, 0.0f, 1001, 1501},     // 1501.5 truncated
        {1.5f, 0.0f, -1001, -1501},   // toward zero
        {1.0f, 0.5f, 20000, 32767},   // gain 2 would wrap to a crack
        {1.0f, 0.5f, -20000, -32768},
    };
    for (const Case& c : cases) {
        shaper.begin_track(c.scale, c.comp, 0);
        shape(block([&](int, int) { return c.in; }));
        EXPECT_EQ(shaper.out[0], c.out) << c.in << " at scale " << c.scale;
        EXPECT_EQ(shaper.out[1], c.out);
    }
}

TEST(BlockShaper, WideningDelaysLeftAndLowersRight)
{
    shaper.begin_track(1.0, 0.0f, 3);
    auto first = block([](int i, int ch) { return ch == 0 ? 1000 + i : -1001; });
    auto second = block([](int i, int) { return 20000 - i; });
    shape(first);
    for (int m : {0, l_delay - 1}) EXPECT_EQ(shaper.out[2 * m], 0) << m;
    EXPECT_EQ(shaper.out[2 * l_delay], 1000);
    EXPECT_EQ(shaper.out[2 * (chunk_size - 1)], 1000 + chunk_size - 1 - l_delay);
    EXPECT_EQ(shaper.out[1], -600);  // -1001 x 0.6 truncated toward zero
    shape(second);
    EXPECT_EQ(shaper.out[0], 1000 + chunk_size - l_delay);  // carried from the first block
    EXPECT_EQ(shaper.out[2 * l_delay], 20000);
    EXPECT_EQ(shaper.out[1], 12000);

    shaper.begin_track(1.0, 0.0f, 0);  // true stereo: untouched
    shape(first);
    EXPECT_EQ(shaper.out[0], 1000);
    EXPECT_EQ(shaper.out[1], -1001);
}

TEST(BlockShaper, CompressionLiftsQuietBlocks)
{
    shaper.begin_track(2.0, 2.0f, 0);  // gain 1.0
    // Peak 8025 is lifted to 32100 x (8025 / 32100)^(1/2) = 16050.
    shape(block([](int i, int ch) { return i == 7 && ch ? -8025 : 4000; }));
    EXPECT_EQ(shaper.out[15], -16050);
    EXPECT_EQ(shaper.out[0], 8000);
    // A block whose peak is at most min_level keeps the factor before it.
    shape(block([](int, int) { return 90; }));
    EXPECT_EQ(shaper.out[0], 180);
    // Without a ratio above 1 nothing is measured.
    shaper.begin_track(2.0, 1.0f, 0);
    shape(block([](int, int) { return 90; }));
    EXPECT_EQ(shaper.out[0], 180);
}

TEST(BlockShaper, FadeLength)
{
    struct Case {
        float scale, comp;
        int blocks;
    };
    // Blocks played once the skip is seen, the first at full level.
    const Case cases[] = {{1.0f, 0.0f, 85}, {4.0f, 0.0f, 119}, {1.0f, 2.0f, 85}};
    for (const Case& c : cases) {
        shaper.begin_track(c.scale, c.comp, 0);
        double first_gain = shaper.gain;
        int played = 0;
        while (shaper.fade_continues(true)) ++played;
        EXPECT_EQ(played, c.blocks) << c.scale << " " << c.comp;
        EXPECT_DOUBLE_EQ(first_gain, c.scale / (c.comp == 0 ? 1.0 : c.comp));
    }
    shaper.begin_track(1.0, 0.0f, 0);
    EXPECT_TRUE(shaper.fade_continues(false));
    EXPECT_EQ(shaper.gain, 1.0);
}

TEST(BlockShaper, UnpairedLastSampleIsDropped)
{
    shaper.begin_track(1.0, 0.0f, 0);
    std::vector<int16_t> in = {100, 200, 300};
    EXPECT_EQ(shaper.split(in.data(), 3), 1);
}

}  // namespace
