// handover_bench: the gap (or overlap) between tracks as the null sink really
// plays them.  The real server plays a queue of tracks whose tones sound in
// the left channel and the right channel by turns, so that on the monitor
// recording each track's last sample and the next track's first sample can
// be found exactly, whatever overlaps.  Run twice in turns: with the early
// handover the server uses, and with the stream drained first (HANDOVER_MS
// 0) as the baseline.  Needs pulseaudio; starts its own sound server.
//
//   handover_bench [handovers]     (default 10)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/pulse_fixture.h"
#include "harness/server_root.h"
#include "harness/tones.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

constexpr double frames_per_ms = 44.1;

// Tracks this short are taken for near-mono by the channel test (its first
// probe lies beyond them), so the player widens them: the left channel is
// delayed by l_delay frames, and a left-channel track's first sound on the
// monitor comes that much after its stream's first frame.
constexpr size_t l_delay_frames = 500;

// Where track k sounds on the recording: from the first non-zero sample of
// its channel after from, to the end of that stretch (a sine's rare exact
// zeros do not end it).
struct Sounding {
    size_t first, last;
};

Sounding find_track(const std::vector<int16_t>& rec, int ch, size_t from)
{
    size_t frames = rec.size() / 2, f = from;
    while (f < frames && rec[2 * f + ch] == 0) ++f;
    Sounding s{f, f};
    for (size_t zeros = 0; f < frames && zeros < 8; ++f) {
        if (rec[2 * f + ch] != 0) {
            s.last = f;
            zeros = 0;
        } else {
            ++zeros;
        }
    }
    return s;
}

// Gaps in ms from each track's last sound to the next track's stream start;
// negative for an overlap.
std::vector<double> handover_gaps(const std::vector<int16_t>& rec, int tracks)
{
    std::vector<double> gaps;
    size_t frames = rec.size() / 2;
    std::vector<Sounding> at;
    for (int k = 0; k < tracks; ++k) {
        int ch = k % 2;
        size_t from = k >= 2 ? at[k - 2].last + 1 : 0;
        Sounding s = find_track(rec, ch, from);
        if (s.first >= frames) break;
        if (ch == 0) s.first -= l_delay_frames;
        at.push_back(s);
    }
    for (size_t k = 0; k + 1 < at.size(); ++k)
        gaps.push_back((static_cast<double>(at[k + 1].first) - static_cast<double>(at[k].last) - 1) /
                       frames_per_ms);
    return gaps;
}

std::vector<double> run(int tracks, const char* handover_ms)
{
    ServerRoot server;
    std::string album = tone_album("Bench", "Handovers", tracks, 1);
    server.write_file("Data/cd0001", album);
    std::string queue;
    for (int t = 1; t <= tracks; ++t) {
        char name[32], line[128];
        snprintf(name, sizeof name, "Media/0001_%02d.wav", t);
        server.write_file(name, tone_wav(1000 + 37 * t, 1.0, 12000, t % 2 ? 1 : 2));
        snprintf(line, sizeof line, "00000000 0001/%02d Bench - Tone [00:01]\n", t);
        queue += line;
    }
    server.write_file("PlayLists/current.lst", queue);
    server.set("HANDOVER_MS", handover_ms);
    if (!server.start()) {
        fprintf(stderr, "server did not start: %s\n", server.failure().c_str());
        exit(1);
    }
    MonitorRecorder rec;
    if (!rec.start(server.path("rec.raw"))) exit(1);
    Client c = server.client();
    c.send(GO, 0, 0, 0);
    for (int t = 0; t < tracks; ++t)
        if (!c.wait_for(PLIST_NOW, 20000)) break;
    // The last track's own second, and the drain.
    auto samples = rec.stop_after(44100 * 2 * 4);
    return handover_gaps(samples, tracks);
}

void report(const char* name, std::vector<double> gaps)
{
    if (gaps.empty()) {
        printf("%-28s no handover measured\n", name);
        return;
    }
    std::vector<double> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted[sorted.size() / 2];
    double worst = std::max(std::abs(sorted.front()), std::abs(sorted.back()));
    printf("%-28s median %7.2f ms   worst |gap| %7.2f ms   each:", name, median, worst);
    for (double g : gaps) printf(" %.1f", g);
    printf("\n");
}

}  // namespace

int main(int argc, char** argv)
{
    int handovers = argc > 1 ? atoi(argv[1]) : 10;
    PulseServer pulse;
    if (!pulse.start()) {
        fprintf(stderr, "cannot start a sound server\n");
        return 1;
    }
    if (argc > 2) {
        for (int i = 2; i < argc; ++i) report(argv[i], run(handovers + 1, argv[i]));
        return 0;
    }
    auto early = run(handovers + 1, "20");
    auto drained = run(handovers + 1, "0");
    printf("handover of %d tracks (gap > 0, overlap < 0):\n", handovers + 1);
    report("early handover (20 ms)", early);
    report("drain first (baseline)", drained);
    return 0;
}
