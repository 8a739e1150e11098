// Listening: the gateway's one registration for the server's audio fanned
// out to many HTTP listeners, as WAV and as Ogg Opus, against a stand-in
// server whose blocks are known.
#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness/pulse_fixture.h"
#include "harness/tones.h"
#include "server/message.h"
#include "web/listen.h"
#include "web/web_fixture.h"

namespace mevra_test {
namespace {

using Clock = std::chrono::steady_clock;

// One listener: an HTTP GET of a stream, its body read in a thread of its own
// unless it is told to stall.
class StreamReader {
public:
    StreamReader(int port, const std::string& path, bool stall = false)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (stall) {
            int small = 4096;
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
        if (!stall) start();
    }
    ~StreamReader()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    void start() { thread_ = std::thread([this] { while (!stop_ && read_some(100)) {} }); }
    // True once the gateway has begun to answer (its headers are waiting),
    // read or not: the listener then holds its place.
    bool answered(int timeout_ms)
    {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 1;
    }
    // Reads what arrives within timeout_ms; false at the end of the stream.
    bool read_some(int timeout_ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return true;
        char chunk[65536];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        std::lock_guard lock(mutex_);
        if (n <= 0) return !(ended_ = true);
        raw_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    // Waits until the body holds at least n bytes; the body so far.
    std::string body(size_t n, int timeout_ms = 15000)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                size_t end = raw_.find("\r\n\r\n");
                if (end != std::string::npos && (raw_.size() - end - 4 >= n || ended_ || Clock::now() > deadline))
                    return raw_.substr(end + 4);
                if (ended_ || Clock::now() > deadline) return "";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::string head()
    {
        std::lock_guard lock(mutex_);
        return raw_.substr(0, raw_.find("\r\n\r\n"));
    }
    bool ended()
    {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string raw_;
    bool ended_ = false;
};

// Blocks of a pattern no silence or other block repeats.
std::vector<int16_t> pattern_block(int index)
{
    std::vector<int16_t> b(block_frames * 2);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<int16_t>((index * 7919 + i * 31) % 30000 + 1);
    return b;
}

std::string bytes_of(const std::vector<int16_t>& s)
{
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

std::vector<int16_t> sine_block(int index, double hz)
{
    std::vector<int16_t> b(block_frames * 2);
    for (int f = 0; f < block_frames; ++f) {
        double t = (index * block_frames + f) / 44100.0;
        int16_t v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * hz * t));
        b[2 * f] = b[2 * f + 1] = v;
    }
    return b;
}

// The frequency of a tone, from its rising zero crossings over the
// stretch that is not silent.
double tone_of(const std::vector<int16_t>& left)
{
    size_t first = 0, last = left.size();
    while (first < left.size() && std::abs(left[first]) < 2000) ++first;
    while (last > first && std::abs(left[last - 1]) < 2000) --last;
    int crossings = 0;
    for (size_t i = first + 1; i < last; ++i) crossings += left[i - 1] < 0 && left[i] >= 0;
    return last > first ? crossings * 44100.0 / static_cast<double>(last - first) : 0;
}

// The left channel of what opusdec makes of an Ogg Opus file at 44.1 kHz.
std::vector<int16_t> decode_opus(const std::string& dir, const std::string& ogg, const std::string& name)
{
    std::string in = dir + "/" + name + ".ogg", out = dir + "/" + name + ".raw";
    std::ofstream(in, std::ios::binary) << ogg;
    std::string cmd = "opusdec --quiet --rate 44100 --force-wav '" + in + "' '" + out + "' 2>/dev/null";
    if (system(cmd.c_str()) != 0) return {};
    std::ifstream f(out, std::ios::binary);
    std::string wav((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> left;
    for (size_t i = 44; i + 4 <= wav.size(); i += 4) {
        int16_t v;
        memcpy(&v, wav.data() + i, 2);
        left.push_back(v);
    }
    return left;
}

TEST(WebListen, WavListenersGetExactlyTheBlocksTheServerStreams)
{
    FakeServer server;
    WebGateway web(server.port());
    ASSERT_TRUE(web.start()) << web.failure();
    ASSERT_TRUE(server.wait_audio_client());

    StreamReader one(web.port(), "/listen.wav"), two(web.port(), "/listen.wav");
    // Each has its header before any audio is sent.
    ASSERT_EQ(one.body(44).substr(0, 4), "RIFF");
    ASSERT_EQ(two.body(44).substr(0, 4), "RIFF");
    EXPECT_NE(one.head().find("Content-Type: audio/wav"), std::string::npos);

    std::string sent;
    for (int i = 0; i < 20; ++i) {
        auto b = pattern_block(i);
        server.send_audio(b.data(), block_frames);
        sent += bytes_of(b);
    }
    for (StreamReader* r : {&one, &two}) {
        std::string body = r->body(44 + sent.size() + 4 * 44100);
        std::string header = body.substr(0, 44);
        EXPECT_EQ(header.substr(8, 8), "WAVEfmt ");
        uint32_t rate;
        memcpy(&rate, header.data() + 24, 4);
        EXPECT_EQ(rate, 44100u);
        // Silence may come first while the server is quiet; then the blocks whole.
        size_t at = body.find(sent.substr(0, 64), 44);
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(body.substr(at, sent.size()), sent);
    }
}

TEST(WebListen, OggListenersHearTheToneAlsoWhenTheyJoinLate)
{
    FakeServer server;
    WebGateway web(server.port());
    ASSERT_TRUE(web.start()) << web.failure();
    ASSERT_TRUE(server.wait_audio_client());
    TempDir dir;

    StreamReader early(web.port(), "/listen.ogg");
    ASSERT_EQ(early.body(4).substr(0, 4), "OggS");
    std::unique_ptr<StreamReader> late;
    for (int i = 0; i < 40; ++i) {
        if (i == 15) late = std::make_unique<StreamReader>(web.port(), "/listen.ogg");
        auto b = sine_block(i, 440);
        server.send_audio(b.data(), block_frames);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The Opus packets of the last blocks come out with the next audio.
    for (int i = 0; i < 10; ++i) {
        std::vector<int16_t> quiet(block_frames * 2, 0);
        server.send_audio(quiet.data(), block_frames);
    }
    for (auto [reader, name, blocks] : {std::tuple{&early, "early", 40}, std::tuple{late.get(), "late", 25}}) {
        std::string ogg = reader->body(20000);
        std::vector<int16_t> left = decode_opus(dir.path, ogg, name);
        ASSERT_GT(left.size(), static_cast<size_t>((blocks - 5) * block_frames)) << name;
        EXPECT_NEAR(tone_of(left), 440.0, 5.0) << name;
    }
}

TEST(WebListen, AListenerThatFallsBehindIsDroppedAndNoOneElseWaits)
{
    FakeServer server;
    WebGateway web(server.port(), {"--max-behind", "1000", "--max-listeners", "2"});
    ASSERT_TRUE(web.start()) << web.failure();
    ASSERT_TRUE(server.wait_audio_client());

    StreamReader reader(web.port(), "/listen.wav");
    StreamReader staller(web.port(), "/listen.wav", true);
    ASSERT_EQ(reader.body(44).substr(0, 4), "RIFF");
    ASSERT_TRUE(staller.answered(5000));
    // The places are taken.
    EXPECT_EQ(web.get("/listen.ogg").status, 503);

    std::string sent;
    const int blocks = 600;  // 60 s of audio, more than every buffer between
    for (int i = 0; i < blocks; ++i) {
        auto b = pattern_block(i);
        server.send_audio(b.data(), block_frames);
        sent += bytes_of(b);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string body = reader.body(44 + sent.size() + 4 * 44100);
    size_t at = body.find(sent.substr(0, 64), 44);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(body.substr(at, sent.size()), sent);
    EXPECT_FALSE(reader.ended());

    // The one that stopped reading finds its stream ended, short.
    size_t got = 0;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!staller.ended() && Clock::now() < deadline) staller.read_some(100);
    got = staller.body(0, 0).size();
    EXPECT_TRUE(staller.ended());
    EXPECT_LT(got, sent.size());

    // Its place is free again.
    StreamReader another(web.port(), "/listen.ogg");
    EXPECT_EQ(another.body(4).substr(0, 4), "OggS");
}

std::vector<int16_t> samples_of(const std::string& bytes)
{
    std::vector<int16_t> s(bytes.size() / 2);
    memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

TEST(WebListen, TheStreamsCarryWhatTheServerPlayedOnItsSoundServer)
{
    PulseServer pulse;
    ASSERT_TRUE(pulse.start());
    ServerRoot root;
    const std::vector<double> pitches = {700, 1100, 1600};
    root.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", 3));
    for (int t = 1; t <= 3; ++t) {
        char name[32];
        snprintf(name, sizeof name, "Media/0001_%02d.wav", t);
        root.write_file(name, tone_wav(pitches[static_cast<size_t>(t - 1)], 1.5));
    }
    ASSERT_TRUE(root.start()) << root.failure();
    WebGateway web(root.port());
    ASSERT_TRUE(web.start()) << web.failure();
    MonitorRecorder recorder;
    ASSERT_TRUE(recorder.start(root.path("rec.raw")));

    StreamReader wav(web.port(), "/listen.wav"), ogg(web.port(), "/listen.ogg");
    ASSERT_EQ(wav.body(44).substr(0, 4), "RIFF");
    EventReader events(web.port());
    ASSERT_TRUE(events.wait_for("state"));
    for (int t : {3, 1, 2}) EXPECT_EQ(web.post("/api/queue/add", {{"album", 1}, {"track", t}}).status, 200);
    EXPECT_EQ(web.post("/api/go").status, 200);
    // The three tracks start one after the other; the third ends when the
    // next one (a pick) starts.
    std::vector<int> started;
    while (started.size() < 4) {
        auto now = events.wait_for("now", [](const json& d) { return d["playing"] == true; }, 20000);
        ASSERT_TRUE(now) << started.size();
        if (started.empty() || started.back() != now->data["track"]) started.push_back(now->data["track"]);
    }
    EXPECT_EQ(std::vector<int>(started.begin(), started.begin() + 3), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(web.post("/api/stop").status, 200);

    std::vector<double> played = tones_heard(tone_runs(recorder.stop_after(44100)), pitches);
    ASSERT_GE(played.size(), 3u);
    std::vector<double> first_three(played.begin(), played.begin() + 3);
    EXPECT_EQ(first_three, (std::vector<double>{pitches[2], pitches[0], pitches[1]}));

    std::string wav_body = wav.body(0, 0);
    std::vector<double> in_wav = tones_heard(tone_runs(samples_of(wav_body.substr(44))), pitches);
    ASSERT_GE(in_wav.size(), 3u);
    EXPECT_EQ(std::vector<double>(in_wav.begin(), in_wav.begin() + 3), first_three);

    TempDir dir;
    std::vector<int16_t> left = decode_opus(dir.path, ogg.body(0, 0), "played");
    std::vector<int16_t> stereo;
    for (int16_t v : left) stereo.insert(stereo.end(), {v, v});
    std::vector<double> in_ogg = tones_heard(tone_runs(stereo), pitches);
    ASSERT_GE(in_ogg.size(), 3u);
    EXPECT_EQ(std::vector<double>(in_ogg.begin(), in_ogg.begin() + 3), first_three);
}

}  // namespace
}  // namespace mevra_test
