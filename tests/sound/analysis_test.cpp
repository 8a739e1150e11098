#include <cmath>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "server/service.h"
#include "server/startup.h"
#include "sound/analysis.h"
#include "sound/prepare.h"
#include "sound_test_util.h"

namespace {

constexpr int64_t one_second = 44100;

// Every case is measured twice: through the mapped file, and through reads
// as for a file that cannot be mapped.  Both must agree to the last bit.
TrackAnalysis analyse(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    TrackAnalysis a = analyse_track(fd);
    TrackAnalysis r = analyse_track_by_reads(fd);
    close(fd);
    EXPECT_EQ(a.start, r.start);
    EXPECT_EQ(a.end, r.end);
    EXPECT_EQ(a.scale, r.scale);
    EXPECT_EQ(a.pseudo_stereo, r.pseudo_stereo);
    return a;
}

// A loud frame after exactly five seconds of digital silence.
std::vector<int16_t> five_seconds_then_music()
{
    return make_frames(7 * one_second, [](size_t i, int ch) {
        return i < 5 * one_second ? 0 : 2000 + noise(2 * i + ch, 1500);
    });
}

TEST(Analysis, EdgesOfTheMusic)
{
    ScratchDir dir;
    struct Case {
        const char* name;
        std::vector<int16_t> samples;
        std::string extra;
        int64_t start;
        int64_t end;
    };
    std::vector<int16_t> quiet_ends = make_frames(one_second, [](size_t i, int ch) {
        if (i == 0) return ch == 0 ? 100 : -100;  // exactly min_level: not yet music
        if (i == 1) return ch == 0 ? 0 : -101;    // one louder: music starts here
        if (i == one_second - 2) return ch == 0 ? -100 : 0;  // min_level still counts at the end
        if (i == one_second - 1) return 99;
        return 3000;
    });
    std::vector<int16_t> loudest_negative = make_frames(10, [](size_t i, int ch) {
        return i == 3 && ch == 1 ? -32768 : 0;
    });
    const Case cases[] = {
        {"five seconds of silence", five_seconds_then_music(), "", 882048,
         44 + 2 * 2 * 7 * one_second - 2},
        {"min_level at both ends", quiet_ends, "", 44 + 8, 44 + 4 * (one_second - 2)},
        {"-32768 is the loudest sample", loudest_negative, "", 44 + 16, 44 + 14},
        // An unpaired byte at the end: the end walk counts from the end of the file.
        {"odd file size", make_frames(100, [](size_t, int) { return 500; }), "\x01", 48, 44 + 399},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("t.wav");
        write_wav(path, c.samples, c.extra);
        TrackAnalysis a = analyse(path);
        EXPECT_EQ(a.start, c.start);
        EXPECT_EQ(a.end, c.end);
    }
}

TEST(Analysis, SilenceAndTinyFiles)
{
    ScratchDir dir;
    struct Case {
        const char* name;
        size_t frames;
        int64_t size;
    };
    const Case cases[] = {{"three seconds of silence", 3 * one_second, 44 + 12 * one_second},
                          {"header only", 0, 44}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("s.wav");
        write_wav(path, std::vector<int16_t>(c.frames * 2, 0));
        TrackAnalysis a = analyse(path);
        EXPECT_LT(a.end, 44);
        EXPECT_EQ(a.start, c.size);
        EXPECT_EQ(a.scale, 4.0);
    }
    for (const char* bytes : {"", "R", "RIF"}) {
        std::string path = dir.file("tiny");
        FILE* f = fopen(path.c_str(), "wb");
        fputs(bytes, f);
        fclose(f);
        TrackAnalysis a = analyse(path);
        EXPECT_EQ(a.start, static_cast<int64_t>(strlen(bytes)));
        EXPECT_EQ(a.scale, 4.0);
    }
}

std::vector<int16_t> differing_frames(size_t count)
{
    // Frame index of the second probe's block: start is 48 (frame 1).
    size_t probe2 = 1 + (2 * 1764000 + 8820) / 4;
    return make_frames(35 * one_second, [=](size_t i, int ch) {
        bool differs = i >= probe2 + 10 && i < probe2 + 10 + count;
        return ch == 1 && differs ? -9000 : 9000 - static_cast<int>(i % 7);
    });
}

TEST(Analysis, ChannelTest)
{
    ScratchDir dir;
    struct Case {
        const char* name;
        std::vector<int16_t> samples;
        int pseudo_stereo;
    };
    const Case cases[] = {
        {"identical channels", make_frames(35 * one_second, [](size_t i, int) { return noise(i, 9000); }),
         5},
        {"true stereo", make_frames(35 * one_second, [](size_t i, int ch) { return noise(2 * i + ch, 9000); }),
         0},
        {"shorter than the first probe", make_frames(9 * one_second, [](size_t i, int ch) {
             return noise(2 * i + ch, 9000);
         }),
         5},
        // Channels that differ for a few frames in a row inside the second
        // probe's block: four such frames are not enough, five are.
        {"four differing frames", differing_frames(4), 5},
        {"five differing frames", differing_frames(5), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("c.wav");
        write_wav(path, c.samples);
        EXPECT_EQ(analyse(path).pseudo_stereo, c.pseudo_stereo);
    }
}

TEST(Analysis, ScaleLimits)
{
    EXPECT_NEAR(scale_from_level(0, 1000, 0), 4.0, 0);
    // rms 8192 with a full-scale peak: 1.0 would clip, so the peak sets it.
    int64_t frames = 1000;
    EXPECT_DOUBLE_EQ(scale_from_level(8192LL * 8192 * frames, 4 * frames, 32767), 32100.0 / 32767);
    EXPECT_DOUBLE_EQ(scale_from_level(8192LL * 8192 * frames, 4 * frames, 16000), 1.0);
    EXPECT_DOUBLE_EQ(scale_from_level(1000LL * frames, 4 * frames, 200), 4.0);  // very quiet
}

// A ten-minute loud track: squares summed in a 32-bit float stop growing
// long before the end and under-read the level; the exact sum does not.
TEST(Analysis, LongLoudTrackLevelIsExact)
{
    ScratchDir dir;
    std::vector<int16_t> second = make_frames(one_second, [](size_t i, int ch) {
        return ch == 0 ? 12000 - static_cast<int>(i % 3) : -11000 + static_cast<int>(i % 5);
    });
    std::string path = dir.file("long.wav");
    write_wav(path, {});
    FILE* f = fopen(path.c_str(), "ab");
    for (int s = 0; s < 600; ++s) fwrite(second.data(), 2, second.size(), f);
    fclose(f);

    TrackAnalysis a = analyse(path);
    ASSERT_EQ(a.start, 48);
    // The level pass reads whole blocks from start to the end of the file.
    long double sum = 0;
    float float_sum = 0;
    int64_t samples = 600 * 2 * one_second - 2;
    for (int64_t k = 2; k < samples + 2; ++k) {
        double s = second[k % second.size()];
        sum += s * s;
        float_sum += static_cast<float>(s * s);
    }
    int64_t pos = 48 + 2 * samples;
    double exact = 8192.0 / std::sqrt(static_cast<double>(sum / (pos / 4)));
    EXPECT_NEAR(a.scale, exact, exact * 1e-6);
    double float_scale = 8192.0 / std::sqrt(static_cast<double>(float_sum) / (pos / 4));
    EXPECT_GT(float_scale / exact, 1.05) << "the fault this guards against has gone away";
}

TEST(Analysis, PreparedText)
{
    char text[64];
    format_prepared_text(text, sizeof text, TrackAnalysis{1044, 2001044, 1.5, 0});
    EXPECT_STREQ(text, "1044 2001044 1.500000 0");
    TrackAnalysis back;
    ASSERT_TRUE(parse_prepared_text(text, back));
    EXPECT_EQ(back.start, 1044);
    EXPECT_EQ(back.end, 2001044);
    EXPECT_EQ(back.scale, 1.5);
    EXPECT_EQ(back.pseudo_stereo, 0);
    EXPECT_FALSE(parse_prepared_text("1044 2001044", back));
}

// The preparer reports on prep_sock for the slot it was given, and leaves
// the shared file position where it was.
TEST(Preparer, ReportsTheSlotStateAndTheTrack)
{
    ScratchDir dir;
    std::string path = dir.file("0012_03.wav");
    write_wav(path, five_seconds_then_music());
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, prep_sock), 0);
    for (int32_t state : {SLOT_PREPARING, SLOT_PLIST_PREPARING}) {
        TrackSlot slot{};
        slot.file = fopen(path.c_str(), "rb");
        slot.state = state;
        slot.album_no = 12;
        slot.track_no = 3;
        int pid = prepare_track(slot);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(prep_pid, pid);
        Message msg;
        int got;
        ASSERT_TRUE(read_message(prep_sock[1], msg, got, nullptr));
        EXPECT_EQ(msg.code, static_cast<uint64_t>(TRACK_PREPARED));
        EXPECT_EQ(msg.p1, 12) << "the album";
        EXPECT_EQ(msg.p2, state);
        EXPECT_EQ(msg.p3, 3) << "the track";
        char expected[64];
        format_prepared_text(expected, sizeof expected, analyse(path));
        EXPECT_STREQ(msg.text, expected);
        EXPECT_EQ(ftell(slot.file), 0);
        fclose(slot.file);
    }
}

TEST(AnalyseTool, PrintsThePreparedText)
{
    ScratchDir dir;
    std::string path = dir.file("a.wav");
    write_wav(path, five_seconds_then_music());
    char expected[64];
    format_prepared_text(expected, sizeof expected, analyse(path));
    int status;
    EXPECT_EQ(run_output(tool("mevra-analyse") + " " + path, &status), std::string(expected) + "\n");
    EXPECT_EQ(status, 0);
    run_output(tool("mevra-analyse") + " " + dir.file("missing.wav") + " 2>/dev/null", &status);
    EXPECT_NE(status, 0);
}

}  // namespace
