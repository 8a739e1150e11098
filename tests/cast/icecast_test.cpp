// Listeners anywhere through Icecast: mevra-cast is the source of a mount
// (Ogg Opus, libshout); 200 curl listeners each receive Opus that decodes
// to the tones the house played, in order, with each track's title in the
// Opus comments of its own Ogg stream; Icecast killed and started again
// gets its source back while the house plays on without a break.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/stat.h>

#include "cast/cast_fixture.h"
#include "harness/pulse_fixture.h"
#include "harness/tones.h"
#include "server/message.h"

namespace mevra_test {
namespace {

const std::string mount = "/house.opus";
const std::string password = "not-on-the-command-line";

std::optional<std::pair<int, int>> next_start(Client& watcher, int timeout_ms = 20000)
{
    for (;;) {
        auto m = watcher.wait_for(PLIST_NOW, timeout_ms);
        if (!m) return std::nullopt;
        if (m->p3 >= 1 && m->p2 != NO_ALBUM) return std::pair{static_cast<int>(m->p2), static_cast<int>(m->p3)};
    }
}

// Waits for the queue without the track at its head: it has played.
bool wait_played(Client& watcher, std::pair<int, int> track)
{
    char head[16];
    snprintf(head, sizeof head, "%04d %02d", track.first, track.second);
    for (;;) {
        auto m = watcher.wait_for(PLIST_UPDATE, 30000);
        if (!m) return false;
        if (m->text.compare(0, 7, head) != 0) return true;
    }
}

// A curl that keeps the stream in a file until it is killed.
class Listener {
public:
    Listener(const CastDir& dir, int port, int n) : path_(dir.file("listener-" + std::to_string(n) + ".opus"))
    {
        program_.start({"curl", "--silent", "--no-buffer", "--output", path_,
                        "http://127.0.0.1:" + std::to_string(port) + mount},
                       dir.file("listener-" + std::to_string(n) + ".log"));
    }
    void stop() { program_.kill(); }
    const std::string& path() const { return path_; }
    size_t size() const
    {
        struct stat st;
        return stat(path_.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    }

private:
    std::string path_;
    Program program_;
};

std::string read_file_bytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<std::string> titles_of(const std::string& ogg)
{
    std::vector<std::string> titles;
    for (auto& comments : opus_comments(ogg)) titles.push_back(comments["TITLE"]);
    return titles;
}

TEST(Icecast, TwoHundredListenersHearTheTonesInOrderWithTheirTitles)
{
    PulseServer house;
    ASSERT_TRUE(house.start());
    ServerRoot root;
    const std::vector<double> pitches = {700, 1100, 1600};
    root.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", 3, 2));
    for (int t = 1; t <= 3; ++t) {
        char name[32];
        snprintf(name, sizeof name, "Media/0001_%02d.wav", t);
        root.write_file(name, tone_wav(pitches[static_cast<size_t>(t - 1)], 1.5));
    }
    ASSERT_TRUE(root.start()) << root.failure();
    CastDir dir;
    Icecast icecast(dir, password);
    ASSERT_TRUE(icecast.start()) << icecast.log();
    std::ofstream(dir.file("icecast-password")) << password << "\n";
    CastProgram cast(dir, "SERVER = 127.0.0.1:" + std::to_string(root.port()) + "\nICECAST = 127.0.0.1:" +
                              std::to_string(icecast.port()) + "\nICECAST_MOUNT = " + mount +
                              "\nICECAST_PASSWORD_FILE = " + dir.file("icecast-password") + "\n");
    ASSERT_TRUE(cast.start());
    ASSERT_TRUE(wait_until([&] { return icecast.listeners(mount) >= 0; }, 15000)) << cast.log() << icecast.log();

    std::vector<std::unique_ptr<Listener>> listeners;
    for (int i = 0; i < 200; ++i) listeners.push_back(std::make_unique<Listener>(dir, icecast.port(), i));
    ASSERT_TRUE(wait_until([&] { return icecast.listeners(mount) == 200; }, 60000)) << icecast.listeners(mount);

    Client watcher = root.client();
    for (int t : {3, 1, 2}) ASSERT_TRUE(watcher.send(PLIST_ADD, 0, 1, t, "current.lst"));
    ASSERT_TRUE(watcher.send(GO, 0, 0, 0));
    std::vector<std::pair<int, int>> started;
    while (started.size() < 4) {
        auto next = next_start(watcher);
        ASSERT_TRUE(next) << started.size();
        started.push_back(*next);
    }
    ASSERT_TRUE(watcher.send(STOP, 0, 0, 0));
    // The fourth track (a pick) has started: the third has gone through the
    // encoder.  What Icecast has yet to pass on takes a moment more.
    std::vector<size_t> sizes;
    for (auto& l : listeners) sizes.push_back(l->size());
    ASSERT_TRUE(wait_until([&] {
        for (size_t i = 0; i < listeners.size(); ++i)
            if (listeners[i]->size() < sizes[i] + 16000) return false;  // a second at 128 kbit/s
        return true;
    }, 30000));
    for (auto& l : listeners) l->stop();

    const std::vector<double> wanted = {pitches[2], pitches[0], pitches[1]};
    int heard_right = 0, titled_right = 0;
    std::string first_failure;
    for (auto& l : listeners) {
        std::string ogg = read_file_bytes(l->path());
        std::vector<double> heard = tones_heard(tone_runs(decode_opus_file(l->path())), pitches);
        bool tones_ok = heard.size() >= 3 && std::vector<double>(heard.begin(), heard.begin() + 3) == wanted;
        // The stream each listener joined is the quiet one, named after the
        // station, then one Ogg stream per track.  On a busy machine Icecast
        // may count a listener before it has sent it anything, and its first
        // stream is then already the first track's.
        std::vector<std::string> titles = titles_of(ogg);
        size_t first = !titles.empty() && titles[0] == "Mevra" ? 1 : 0;
        bool titles_ok = titles.size() >= first + 3 &&
                         std::vector<std::string>(titles.begin() + first, titles.begin() + first + 3) ==
                             (std::vector<std::string>{"Tone 3", "Tone 1", "Tone 2"});
        heard_right += tones_ok;
        titled_right += titles_ok;
        if ((!tones_ok || !titles_ok) && first_failure.empty()) {
            first_failure = l->path() + ": " + std::to_string(heard.size()) + " tones, titles:";
            for (auto& t : titles) first_failure += " [" + t + "]";
        }
    }
    EXPECT_EQ(heard_right, 200) << first_failure;
    EXPECT_EQ(titled_right, 200) << first_failure;
    auto comments = opus_comments(read_file_bytes(listeners[0]->path()));
    ASSERT_GE(comments.size(), 2u);
    EXPECT_EQ(comments[1]["ARTIST"], "Tone Artist");
    EXPECT_EQ(comments[1]["ALBUM"], "Tones");
    // The password went to Icecast and nowhere else.
    EXPECT_EQ(cast.log().find(password), std::string::npos);
}

TEST(Icecast, IcecastRestartedGetsItsSourceBackAndTheHouseNeverPauses)
{
    PulseServer house;
    ASSERT_TRUE(house.start());
    ServerRoot root;
    const double seconds = 12, pitch = 900;
    root.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", 1, static_cast<int>(seconds)));
    root.write_file("Media/0001_01.wav", tone_wav(pitch, seconds));
    ASSERT_TRUE(root.start()) << root.failure();
    CastDir dir;
    Icecast icecast(dir, password);
    ASSERT_TRUE(icecast.start()) << icecast.log();
    CastProgram cast(dir, "SERVER = 127.0.0.1:" + std::to_string(root.port()) + "\nICECAST = 127.0.0.1:" +
                              std::to_string(icecast.port()) + "\nICECAST_MOUNT = " + mount +
                              "\nICECAST_PASSWORD = " + password + "\n");
    ASSERT_TRUE(cast.start());
    ASSERT_TRUE(wait_until([&] { return icecast.listeners(mount) >= 0; }, 15000)) << cast.log();

    MonitorRecorder recorder;
    ASSERT_TRUE(recorder.start(dir.file("house.raw")));
    Client watcher = root.client();
    ASSERT_TRUE(watcher.send(PLIST_ADD, 0, 1, 1, "current.lst"));
    ASSERT_TRUE(watcher.send(GO, 0, 0, 0));
    auto started = next_start(watcher);
    ASSERT_TRUE(started);

    icecast.kill();
    ASSERT_TRUE(wait_until([&] { return cast.log().find("icecast: lost the connection") != std::string::npos; },
                           10000)) << cast.log();
    ASSERT_TRUE(icecast.start()) << icecast.log();
    ASSERT_TRUE(wait_until([&] { return icecast.listeners(mount) >= 0; }, 10000)) << cast.log();
    // A listener of the new source hears the track that still plays.
    Listener late(dir, icecast.port(), 0);
    ASSERT_TRUE(wait_until([&] { return late.size() > 24000; }, 10000));
    late.stop();
    std::vector<double> heard = tones_heard(tone_runs(decode_opus_file(late.path())), {pitch});
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard[0], pitch);
    ASSERT_TRUE(watcher.send(STOP, 0, 0, 0));

    // The whole track played in the house in one stretch: no pause, no gap.
    ASSERT_TRUE(wait_played(watcher, {1, 1}));
    std::vector<ToneRun> runs = tone_runs(recorder.stop_after(44100));
    std::vector<ToneRun> tone;
    for (const ToneRun& r : runs)
        if (r.freq > 0) tone.push_back(r);
    ASSERT_EQ(tone.size(), 1u) << describe(runs);
    EXPECT_NEAR(static_cast<double>(tone[0].frames()) / 44100, seconds, 0.3) << describe(runs);
    // SIGTERM ends it cleanly, its source closed.
    EXPECT_EQ(cast.program().terminate(), 0) << cast.log();
    EXPECT_TRUE(wait_until([&] { return icecast.listeners(mount) < 0; }, 10000));
}

}  // namespace
}  // namespace mevra_test
