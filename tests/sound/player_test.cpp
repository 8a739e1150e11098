// The player against a real sound server: what reaches the null sink's
// monitor, and what the listeners receive.
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "harness/pulse_fixture.h"
#include "server/service.h"
#include "server/startup.h"
#include "sound/analysis.h"
#include "sound/audio_clients.h"
#include "sound/output.h"
#include "sound/output_link.h"
#include "sound/player.h"
#include "sound/sound_tool.h"
#include "sound_test_util.h"

namespace {

constexpr int block_frames = chunk_size;
constexpr int block_bytes = 4 * chunk_size;

bool readable(int fd, int ms = 30000)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

bool read_exact(int fd, char* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        if (!readable(fd)) return false;
        ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The reading end of an audio listener's connection, read all the time by
// its own thread as a real listener would.
struct Listener {
    int ends[2] = {-1, -1};  // [0] is the server's side
    std::vector<std::string> headers;
    std::vector<int16_t> audio;
    std::mutex lock;
    std::condition_variable arrived;
    std::thread reader;
    bool ended = false;

    Listener() { socketpair(AF_UNIX, SOCK_STREAM, 0, ends); }
    ~Listener()
    {
        close_server_side();
        if (reader.joinable()) reader.join();
        if (ends[1] >= 0) close(ends[1]);
    }
    void close_server_side()
    {
        if (ends[0] >= 0) close(ends[0]);
        ends[0] = -1;
    }
    void start() { reader = std::thread([this] { read_all(); }); }
    // Waits until n messages have arrived; false when the stream ended first.
    bool wait_for(size_t n)
    {
        std::unique_lock<std::mutex> l(lock);
        return arrived.wait_for(l, std::chrono::seconds(30), [&] { return headers.size() >= n || ended; }) &&
               headers.size() >= n;
    }
    // Waits for the end of the stream.
    void finish()
    {
        if (reader.joinable()) reader.join();
    }

private:
    // One AUDIO message; false at the end of the stream.
    bool next()
    {
        char header[MESSAGE_HEADER_SIZE + 1] = {};
        if (!read_exact(ends[1], header, MESSAGE_HEADER_SIZE)) return false;
        Message msg;
        if (!parse_header(header, msg) || msg.length > static_cast<uint32_t>(block_bytes)) return false;
        std::vector<int16_t> block(msg.length / 2);
        if (!read_exact(ends[1], reinterpret_cast<char*>(block.data()), msg.length)) return false;
        std::lock_guard<std::mutex> l(lock);
        headers.emplace_back(header);
        audio.insert(audio.end(), block.begin(), block.end());
        arrived.notify_all();
        return true;
    }
    void read_all()
    {
        while (next()) {
        }
        std::lock_guard<std::mutex> l(lock);
        ended = true;
        arrived.notify_all();
    }
};

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pulse.start());
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, play_sock), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd_sock), 0);
        ASSERT_TRUE(open_output_link());
        memset(audio_clients, 0, sizeof audio_clients);
        player_settings = PlayerSettings{false, 0.0f, false, "true"};
        player_settings.handover_ms = 0;  // the report once the end has been heard
        play_pid = 0;
        output_pid = 0;
    }
    void TearDown() override
    {
        if (play_pid > 0) kill(play_pid, SIGKILL);
        if (output_pid > 0) kill(output_pid, SIGKILL);
        play_pid = output_pid = 0;
    }

    // Analyses path and starts the player on it, as the DJ does.
    // as_true_stereo plays a short track without widening, which the
    // channel test would otherwise ask for (its probes find nothing).
    TrackAnalysis play(const std::string& path, float comp = 0.0f, bool as_true_stereo = false)
    {
        player_settings.comp_ratio = comp;
        EXPECT_TRUE(open_track(path.c_str(), playing_track));
        TrackAnalysis a = analyse_track(fileno(playing_track.file));
        playing_track.start = a.start;
        playing_track.end = a.end;
        playing_track.scale = static_cast<float>(a.scale);
        playing_track.pseudo_stereo = as_true_stereo ? 0 : a.pseudo_stereo;
        fseek(playing_track.file, a.start, SEEK_SET);
        EXPECT_GT(start_output(), 0);
        EXPECT_GT(play_track(playing_track), 0);
        return a;
    }
    // The player's report.
    Message report()
    {
        Message msg{};
        int got;
        EXPECT_TRUE(readable(play_sock[1]));
        EXPECT_TRUE(read_message(play_sock[1], msg, got, nullptr));
        play_pid = 0;
        return msg;
    }
    // The output holds the listeners' connections: its end ends their
    // streams.
    void end_output()
    {
        if (output_pid > 0) {
            kill(output_pid, SIGKILL);
            waitpid(output_pid, nullptr, 0);
        }
        output_pid = 0;
    }
    void signal_player(int sig)
    {
        sigval v{};
        sigqueue(play_pid, sig, v);
    }

    PulseServer pulse;
    ScratchDir dir;
};

// Frames made by f that are never silent, so a recording lines up on its
// first non-zero sample.
template <typename F>
std::vector<int16_t> audible(size_t frames, F f)
{
    return make_frames(frames, [&](size_t i, int ch) {
        int v = f(i, ch);
        return v == 0 ? 1 : v;
    });
}

// The recording from its first sound on, cut to n samples.
std::vector<int16_t> played(const std::vector<int16_t>& rec, size_t n)
{
    size_t at = first_sound(rec);
    if (at == std::string::npos) return {};
    at &= ~static_cast<size_t>(1);
    return std::vector<int16_t>(rec.begin() + static_cast<long>(at),
                                rec.begin() + static_cast<long>(std::min(rec.size(), at + n)));
}

// Frames the player plays: from the first audible frame (the one before
// start) through the frame that holds the last audible sample, the last
// partial block too.
size_t frames_played(const TrackAnalysis& a)
{
    if (a.end < a.start) return 0;
    return static_cast<size_t>((a.end - 44) / 4 + 1 - (a.start - 48) / 4);
}

// The sample index in the file's data of the first sample played.
size_t first_played(const TrackAnalysis& a) { return static_cast<size_t>(a.start - 48) / 2; }

// The AUDIO messages those frames make: whole blocks and a short last one.
size_t blocks_of(size_t frames) { return (frames + block_frames - 1) / block_frames; }

TEST_F(PlayerTest, PlaysTheMeasuredMusicWithItsGain)
{
    // Half a second of silence on each side of a quiet passage: scale 4.0.
    size_t lead = 22050, music = 2 * 44100 + 13000;
    auto samples = make_frames(lead + music + lead, [&](size_t i, int ch) {
        if (i < lead || i >= lead + music) return 0;
        return ch == 0 ? 1000 + static_cast<int>(i % 300) : -900 - static_cast<int>(i % 200);
    });
    std::string path = dir.file("0012_03.wav");
    write_wav(path, samples);

    Listener listener;  // registered before the player starts: inherited
    ASSERT_EQ(register_audio_client(listener.ends[0]), 0);
    listener.start();
    MonitorRecorder rec;
    ASSERT_TRUE(rec.start(dir.file("rec.raw")));
    TrackAnalysis a = play(path, 0.0f, true);
    listener.close_server_side();
    ASSERT_EQ(a.scale, 4.0);

    Message msg = report();
    EXPECT_EQ(msg.code, static_cast<uint64_t>(TRACK_PLAYED));
    auto rec_samples = rec.stop_after(13230);
    end_output();
    EXPECT_EQ(msg.p2, 12);
    EXPECT_EQ(msg.p3, 3);
    size_t frames = frames_played(a);
    auto out = played(rec_samples, 2 * frames + 2000);

    ASSERT_GE(out.size(), 2 * frames);
    size_t first = first_played(a);
    for (size_t k = 0; k < 2 * frames; ++k)
        ASSERT_EQ(out[k], samples[first + k] * 4) << "sample " << k;
    // The music ends with its last audible frame, the last partial block too.
    ASSERT_NE(out[2 * frames - 2], 0);
    for (size_t k = 2 * frames; k < out.size(); ++k) ASSERT_EQ(out[k], 0) << k;

    listener.finish();
    ASSERT_EQ(listener.headers.size(), blocks_of(frames));
    EXPECT_EQ(listener.headers[0], "6d 0000 0001 0000 44e8 ");
    char last[32];
    snprintf(last, sizeof last, "6d 0000 0001 0000 %04zx ", (frames % block_frames) * 4);
    EXPECT_EQ(listener.headers.back(), last);
    EXPECT_EQ(listener.audio, std::vector<int16_t>(out.begin(), out.begin() + static_cast<long>(listener.audio.size())));
}

TEST_F(PlayerTest, SilentTrackEndsAtOnce)
{
    std::string path = dir.file("0001_01.wav");
    write_wav(path, std::vector<int16_t>(44100 * 2, 0));
    TrackAnalysis a = play(path);
    EXPECT_GE(a.start, a.end);
    EXPECT_EQ(report().code, static_cast<uint64_t>(TRACK_PLAYED));
}

// A peak of max_peak fixes the scale at exactly 1.0.
std::vector<int16_t> scale_one_track(size_t frames)
{
    return audible(frames, [](size_t i, int ch) {
        if (i == 3) return 32100;
        return ch == 0 ? 3000 + noise(i, 2000) : -2500 + noise(i + 7, 2000);
    });
}

// The fade of a skip: 4 % a block (4410 frames), frame by frame, from the
// frame the skip reaches the output on, until the level is below 0.03 (of
// a track at scale 1.0): 85.9 blocks; then the track ends.
TEST_F(PlayerTest, SkipFadesOutFourPercentABlock)
{
    auto samples = scale_one_track(20 * 44100);
    std::string path = dir.file("0002_01.wav");
    write_wav(path, samples);
    Listener listener;
    ASSERT_EQ(register_audio_client(listener.ends[0]), 0);
    MonitorRecorder rec;
    ASSERT_TRUE(rec.start(dir.file("rec.raw")));
    listener.start();
    TrackAnalysis a = play(path);
    listener.close_server_side();
    ASSERT_EQ(a.scale, 1.0);
    ASSERT_EQ(a.pseudo_stereo, 0);
    ASSERT_TRUE(listener.wait_for(5));
    signal_player(SIGUSR1);
    EXPECT_EQ(report().code, static_cast<uint64_t>(TRACK_PLAYED));
    auto rec_samples = rec.stop_after(13230);
    end_output();
    listener.finish();

    size_t first = first_played(a);
    const std::vector<int16_t>& got = listener.audio;
    ASSERT_LT(got.size() / 2, frames_played(a));
    size_t fade_at = 0;
    while (fade_at < got.size() && got[fade_at] == samples[first + fade_at]) ++fade_at;
    fade_at = fade_at / 2 - 1;  // its first frame is still at full level
    ASSERT_GT(fade_at, 5u * block_frames) << "the fade began before the skip";
    double per_frame = std::pow(0.96f, 1.0 / block_frames);
    for (size_t f = fade_at; f < got.size() / 2; f += 97) {
        double want = samples[first + 2 * f + 1] * std::pow(per_frame, static_cast<double>(f - fade_at));
        ASSERT_NEAR(got[2 * f + 1], want, 1.0) << "frame " << f - fade_at << " of the fade";
    }
    double blocks = static_cast<double>(got.size() / 2 - fade_at) / block_frames;
    EXPECT_NEAR(blocks, std::log(0.03) / std::log(0.96f), 0.01);
    auto out = played(rec_samples, got.size() + 2000);
    ASSERT_GE(out.size(), got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), out.begin()));
    for (size_t k = got.size(); k < out.size(); ++k) ASSERT_EQ(out[k], 0);
}

TEST_F(PlayerTest, PauseHoldsTheMusicAndResumesWhereItStopped)
{
    auto samples = scale_one_track(3 * 44100);
    std::string path = dir.file("0003_01.wav");
    write_wav(path, samples);
    Listener listener;
    ASSERT_EQ(register_audio_client(listener.ends[0]), 0);
    MonitorRecorder rec;
    ASSERT_TRUE(rec.start(dir.file("rec.raw")));
    listener.start();
    TrackAnalysis a = play(path, 0.0f, true);
    listener.close_server_side();
    ASSERT_TRUE(listener.wait_for(3));
    signal_player(SIGUSR2);
    // Paused: long enough for the sound server's buffer to run dry.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    size_t during_pause = listener.headers.size();
    signal_player(SIGUSR2);
    EXPECT_EQ(report().code, static_cast<uint64_t>(TRACK_PLAYED));
    std::vector<int16_t> rec_samples = rec.stop_after(13230);
    end_output();
    listener.finish();

    size_t frames = frames_played(a), blocks = blocks_of(frames);
    ASSERT_EQ(listener.headers.size(), blocks);
    EXPECT_LT(during_pause, blocks);
    size_t at = first_sound(rec_samples) & ~static_cast<size_t>(1);
    // What was heard, with the silence of the pause left out, is the track
    // once through: nothing lost, nothing repeated.
    std::vector<int16_t> heard;
    size_t longest_gap = 0, gap = 0;
    for (size_t i = at; i + 1 < rec_samples.size(); i += 2) {
        if (rec_samples[i] == 0 && rec_samples[i + 1] == 0) {
            ++gap;
            continue;
        }
        if (heard.size() < 2 * frames) longest_gap = std::max(longest_gap, gap);
        gap = 0;
        heard.push_back(rec_samples[i]);
        heard.push_back(rec_samples[i + 1]);
    }
    size_t first = first_played(a);
    ASSERT_EQ(heard.size(), 2 * frames);
    EXPECT_TRUE(std::equal(heard.begin(), heard.end(), samples.begin() + static_cast<long>(first)));
    EXPECT_GT(longest_gap, 22050u) << "no pause was heard";
}

TEST_F(PlayerTest, WideningDelaysLeftAndLowersRight)
{
    auto samples = audible(2 * 44100, [](size_t i, int) { return i == 3 ? 32100 : 2000 + noise(i, 1500); });
    std::string path = dir.file("0004_01.wav");
    write_wav(path, samples);
    MonitorRecorder rec;
    ASSERT_TRUE(rec.start(dir.file("rec.raw")));
    TrackAnalysis a = play(path);
    ASSERT_EQ(a.pseudo_stereo, 5);
    ASSERT_EQ(a.scale, 1.0);
    EXPECT_EQ(report().code, static_cast<uint64_t>(TRACK_PLAYED));
    size_t frames = frames_played(a);
    // The first sound is the right channel of the first frame: the left one
    // is still in the delay line.
    auto rec_samples = rec.stop_after(13230);
    auto out = played(rec_samples, 2 * frames);
    ASSERT_EQ(out.size(), 2 * frames);
    size_t first = first_played(a) / 2;  // frame index
    for (size_t m = 0; m < frames; ++m) {
        int16_t left = m < static_cast<size_t>(l_delay) ? 0 : samples[2 * (first + m - l_delay)];
        int16_t right = static_cast<int16_t>(static_cast<int32_t>(samples[2 * (first + m) + 1] * 0.6));
        ASSERT_EQ(out[2 * m], left) << "frame " << m;
        ASSERT_EQ(out[2 * m + 1], right) << "frame " << m;
    }
}

// Listeners that come and go while a track plays, and one that stops
// reading, which must not stop the music.
TEST_F(PlayerTest, ListenersJoinLeaveAndStall)
{
    auto samples = scale_one_track(5 * 44100);
    std::string path = dir.file("0005_01.wav");
    write_wav(path, samples);
    Listener steady, stalled, joining;
    int small = 4096;
    setsockopt(stalled.ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(stalled.ends[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(register_audio_client(steady.ends[0]), 0);
    ASSERT_EQ(register_audio_client(stalled.ends[0]), 0);
    steady.start();
    joining.start();
    TrackAnalysis a = play(path);
    steady.close_server_side();
    stalled.close_server_side();

    ASSERT_TRUE(steady.wait_for(3));
    ASSERT_EQ(register_audio_client(joining.ends[0]), 0);  // passed to the running player
    ASSERT_TRUE(joining.wait_for(2));
    EXPECT_EQ(joining.headers[0], "6d 0000 0001 0000 44e8 ");
    unregister_audio_client(joining.ends[0]);
    joining.close_server_side();
    joining.finish();  // ends: the output closed its copy

    EXPECT_EQ(report().code, static_cast<uint64_t>(TRACK_PLAYED));
    end_output();
    steady.finish();
    size_t blocks = blocks_of(frames_played(a));
    EXPECT_EQ(steady.headers.size(), blocks);
    EXPECT_LT(joining.headers.size(), blocks - 3);
    stalled.start();
    stalled.finish();
    EXPECT_LT(stalled.headers.size(), blocks) << "the stalled listener was never dropped";
}

TEST_F(PlayerTest, CompressionLiftsAQuietBlock)
{
    // Blocks from start (48): the first holds the full-scale peak, the
    // second peaks at 16050 (8025 after the gain of 1/2), the third is quiet.
    size_t frames = 5 * block_frames + 1;
    auto samples = audible(frames, [](size_t i, int ch) {
        size_t block = (i - 1) / block_frames;
        if (i == 0) return 0;  // silent: the music begins with frame 1
        if (block == 0) return i == 5 ? 32100 : 3000;
        if (block == 1) return i == 5000 && ch ? -16050 : 2000;
        if (block == 2) return 180;
        return 2000;
    });
    std::string path = dir.file("0006_01.wav");
    write_wav(path, samples);
    MonitorRecorder rec;
    ASSERT_TRUE(rec.start(dir.file("rec.raw")));
    TrackAnalysis a = play(path, 2.0f, true);
    ASSERT_EQ(a.scale, 1.0);
    EXPECT_EQ(report().code, static_cast<uint64_t>(TRACK_PLAYED));
    auto out = played(rec.stop_after(13230), 4 * 2 * block_frames);
    ASSERT_EQ(out.size(), 4 * 2 * block_frames);
    auto block_peak = [&](int b) {
        int p = 0;
        for (int k = 0; k < 2 * block_frames; ++k) p = std::max(p, std::abs(int(out[b * 2 * block_frames + k])));
        return p;
    };
    EXPECT_EQ(block_peak(1), 16050);  // lifted by 2.0
    for (int k = 0; k < 2 * block_frames; ++k)
        ASSERT_EQ(out[2 * 2 * block_frames + k], 180) << k;  // 90 after the gain, times the factor kept
}

class PlayToolTest : public PlayerTest {};

TEST_F(PlayToolTest, ReportsTheTrackPlayed)
{
    std::string path = dir.file("0006_01.wav");
    write_wav(path, scale_one_track(4410 * 3));
    int status;
    std::string line = run_output(tool("mevra-play") + " -c 2 " + path, &status);
    EXPECT_EQ(line, "48 0000 0006 0001 0000 \n");
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PlayToolTest, NoSoundServerGivesPulseError)
{
    std::string path = dir.file("0012_03.wav");
    write_wav(path, scale_one_track(44100));
    FILE* cfg = fopen(dir.file("mevra.cfg").c_str(), "w");
    fputs("PULSEAUDIO_START = true\n", cfg);
    fclose(cfg);
    int status;
    std::string cmd = "cd " + dir.path() + " && PULSE_SERVER=unix:" + dir.file("none") + " " +
                      tool("mevra-play") + " " + path + " 2>" + dir.file("err");
    EXPECT_EQ(run_output(cmd, &status), "49 0000 000c 0003 0000 \n");
    EXPECT_EQ(WEXITSTATUS(status), 3);
    std::string err = run_output("cat " + dir.file("err"));
    EXPECT_NE(err.find("pa_simple_new() failed: "), std::string::npos) << err;
    EXPECT_NE(err.find(" - restarting"), std::string::npos) << err;
}

}  // namespace
