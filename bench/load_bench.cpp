// load_bench: the server under a long load while the DJ plays.  Sixteen
// clients send a mix of the requests real clients send (browsing albums and
// tracks, the queue and playlists, the time and the mode, links, now and
// then an album edit or a track queued), pausing between requests as people
// do, and every one of them also receives the audio stream; the server
// takes at most 16 connections, so the listeners are the same clients.
// Prints the worst handover between tracks on the null sink's recording,
// the slowest answer against the median one, the control process's memory
// at the start and at the end, and whether every client was served.
//
//   load_bench [--seconds N] [--ten-minutes] [--clients N] [--listeners N]
//
// Defaults: 60 seconds, 16 clients, all 16 listening.  Needs pulseaudio;
// starts its own sound server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness/pulse_fixture.h"
#include "harness/server_root.h"
#include "harness/tones.h"
#include "server/message.h"

using namespace mevra_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int albums = 4;
constexpr int tracks_per_album = 10;
constexpr double track_seconds = 8.0;

double ms_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double pitch(int album, int track) { return 300.0 + 53.0 * ((album - 1) * tracks_per_album + track); }

std::string album_text(int a, const std::string& title)
{
    char duration[8];
    std::string text = "Load Artist " + std::to_string(a) + "\n" + title + "\n00:00 - 00000000 0 00000000 0\n";
    snprintf(duration, sizeof duration, "00:%02d", static_cast<int>(track_seconds));
    for (int t = 1; t <= tracks_per_album; ++t)
        text += "Load Artist " + std::to_string(a) + "\nTone " + std::to_string(t) + "\n" + duration +
                " - 00000000 1 00000000 0\n";
    return text;
}

long rss_kib(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

int control_pid(const ServerRoot& server)
{
    for (int pid : server.server_pids()) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
        std::string comm;
        std::getline(f, comm);
        if (comm == server.name().substr(0, 5) + " Master") return pid;
    }
    return 0;
}

struct Request {
    const char* name;
    int weight;
    uint64_t code;
};

// Weights per 1000 requests: mostly reading, some queue and playlist
// reading, few changes.
constexpr Request mix[] = {
    {"ALBUM_READ", 300, ALBUM_READ},   {"TRACK_READ", 200, TRACK_READ},
    {"PLIST_READ", 120, PLIST_READ},   {"OFFLINE_PLIST_READ", 80, OFFLINE_PLIST_READ},
    {"GETTIME", 100, GETTIME},         {"GET_MODE", 80, GET_MODE},
    {"LINK_QUERY", 60, LINK_QUERY},    {"DIRLIST", 40, DIRLIST},
    {"ALBUM_WRITE", 15, ALBUM_WRITE},  {"PLIST_ADD", 5, PLIST_ADD},
};

struct ClientResult {
    long requests = 0, unanswered = 0, audio_blocks = 0;
    std::vector<double> answers_ms;
    bool closed = false;
};

void run_client(int index, int port, bool listen, Clock::time_point end, ClientResult& out)
{
    std::mt19937 rng(1234 + index);
    Client c;
    if (!c.connect(port) || c.greet() <= 0) {
        out.closed = true;
        return;
    }
    if (listen) {
        c.send(AUDIO, 0, 0, 0);
        if (!c.wait_for(AUDIO)) out.closed = true;
    }
    int total_weight = 0;
    for (const Request& r : mix) total_weight += r.weight;
    // Reads whatever comes (audio blocks, broadcasts) until deadline or the
    // reply of code; true when the reply came.
    auto read_until = [&](Clock::time_point deadline, uint64_t code) {
        for (;;) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - Clock::now()).count());
            if (left <= 0) return false;
            auto m = c.read(left);
            if (!m) {
                if (c.closed()) out.closed = true;
                return false;
            }
            if (m->code == AUDIO && m->p2 == 1 && !m->text.empty()) {
                ++out.audio_blocks;
                if (code == 0) continue;
            }
            if (code != 0 && m->code == code && !(code == AUDIO && !m->text.empty())) return true;
        }
    };
    while (Clock::now() < end && !out.closed) {
        int pick = static_cast<int>(rng() % total_weight);
        const Request* r = mix;
        while (pick >= r->weight) pick -= (r++)->weight;
        int a = 1 + static_cast<int>(rng() % albums), t = 1 + static_cast<int>(rng() % tracks_per_album);
        auto sent = Clock::now();
        switch (r->code) {
        case ALBUM_READ: c.send(ALBUM_READ, 0, a, 0); break;
        case TRACK_READ: c.send(TRACK_READ, 0, a, t); break;
        case PLIST_READ: c.send(PLIST_READ, 0, 0, 0, "current.lst"); break;
        case OFFLINE_PLIST_READ: c.send(OFFLINE_PLIST_READ, 0, 0, 0, "current.lst"); break;
        case GETTIME: c.send(GETTIME, 0, 0, 0); break;
        case GET_MODE: c.send(GET_MODE, 0, 0, 0); break;
        case LINK_QUERY: c.send(LINK_QUERY, 0, a, t); break;
        case DIRLIST: c.send(DIRLIST, 0, 0, 0, "PlayLists"); break;
        case ALBUM_WRITE: c.send(ALBUM_WRITE, 0, a, 0, album_text(a, "Edited " + std::to_string(rng() % 1000))); break;
        case PLIST_ADD: c.send(PLIST_ADD, 0, a, t, "current.lst"); break;
        }
        ++out.requests;
        if (read_until(sent + std::chrono::seconds(10), r->code))
            out.answers_ms.push_back(ms_since(sent));
        else if (!out.closed)
            ++out.unanswered;
        // People pause between requests: a fifth of a second to a second.
        read_until(Clock::now() + std::chrono::milliseconds(200 + rng() % 800), 0);
    }
    // What is still on its way, then the connection must still be open.
    if (!out.closed && !c.send(GETTIME, 0, 0, 0)) out.closed = true;
    if (!out.closed && !read_until(Clock::now() + std::chrono::seconds(10), GETTIME)) ++out.unanswered;
}

// The longest run of silence on the recording once the music has started.
double worst_gap_ms(const std::vector<int16_t>& rec)
{
    size_t frames = rec.size() / 2, f = 0;
    while (f < frames && rec[2 * f] == 0 && rec[2 * f + 1] == 0) ++f;
    size_t worst = 0, run = 0, last_sound = f;
    for (; f < frames; ++f) {
        if (rec[2 * f] == 0 && rec[2 * f + 1] == 0) {
            ++run;
        } else {
            if (run >= 8) worst = std::max(worst, run);
            run = 0;
            last_sound = f;
        }
    }
    (void)last_sound;  // a silence running to the end of the recording is no handover
    return static_cast<double>(worst) / 44.1;
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = 60, clients = 16, listeners = 16;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--ten-minutes")) seconds = 600;
        else if (!strcmp(argv[i], "--clients") && i + 1 < argc) clients = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--listeners") && i + 1 < argc) listeners = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: load_bench [--seconds N] [--ten-minutes] [--clients N] [--listeners N]\n");
            return 2;
        }
    }
    clients = std::clamp(clients, 1, 16);
    listeners = std::clamp(listeners, 0, clients);

    PulseServer pulse;
    if (!pulse.start()) {
        fprintf(stderr, "cannot start a sound server\n");
        return 1;
    }
    ServerRoot server;
    std::string queue;
    for (int a = 1; a <= albums; ++a) {
        char name[32];
        snprintf(name, sizeof name, "Data/cd%04d", a);
        server.write_file(name, album_text(a, "Load Album"));
        for (int t = 1; t <= tracks_per_album; ++t) {
            snprintf(name, sizeof name, "Media/%04d_%02d.wav", a, t);
            server.write_file(name, tone_wav(pitch(a, t), track_seconds));
        }
        char line[128];
        snprintf(line, sizeof line, "00000000 %04d/01 Load - Tone [00:08]\n", a);
        queue += line;
    }
    server.write_file("PlayLists/current.lst", queue);
    if (!server.start({"-s"})) {
        fprintf(stderr, "server did not start: %s\n", server.failure().c_str());
        return 1;
    }
    MonitorRecorder recorder;
    if (!recorder.start(server.path("rec.raw"))) {
        fprintf(stderr, "cannot record the null sink\n");
        return 1;
    }
    int pid = control_pid(server);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long rss_start = rss_kib(pid);

    auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<ClientResult> results(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(run_client, i, server.port(), i < listeners, end, std::ref(results[i]));
    long rss_peak = rss_start;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        rss_peak = std::max(rss_peak, rss_kib(pid));
    }
    for (auto& t : threads) t.join();
    long rss_end = rss_kib(pid);
    auto rec = recorder.stop_after(0);
    size_t tracks_heard = 0;
    double last_tone = 0;
    for (const ToneRun& r : tone_runs(rec)) {
        if (r.freq == 0 || std::abs(r.freq - last_tone) < 0.03 * r.freq) continue;
        ++tracks_heard;
        last_tone = r.freq;
    }

    long requests = 0, unanswered = 0, closed = 0;
    std::vector<double> all;
    long min_blocks = -1, max_blocks = 0;
    for (int i = 0; i < clients; ++i) {
        const ClientResult& r = results[i];
        requests += r.requests;
        unanswered += r.unanswered;
        closed += r.closed;
        all.insert(all.end(), r.answers_ms.begin(), r.answers_ms.end());
        if (i < listeners) {
            min_blocks = min_blocks < 0 ? r.audio_blocks : std::min(min_blocks, r.audio_blocks);
            max_blocks = std::max(max_blocks, r.audio_blocks);
        }
    }
    std::sort(all.begin(), all.end());
    double median = all.empty() ? 0 : all[all.size() / 2];
    double p99 = all.empty() ? 0 : all[all.size() * 99 / 100];
    double slowest = all.empty() ? 0 : all.back();
    double gap = worst_gap_ms(rec);

    printf("load: %d s, %d clients (%d of them listening), DJ playing %d-second tracks\n", seconds,
           clients, listeners, static_cast<int>(track_seconds));
    printf("  tracks heard            %zu\n", tracks_heard);
    printf("  worst handover gap      %.1f ms of silence (handover target 20 ms)\n", gap);
    printf("  requests answered       %zu of %ld, unanswered %ld\n", all.size(), requests, unanswered);
    printf("  answer time             median %.2f ms, 99%% %.2f ms, slowest %.2f ms (%.1f x median)\n",
           median, p99, slowest, median > 0 ? slowest / median : 0.0);
    if (listeners > 0)
        printf("  audio blocks per listener  %ld .. %ld (%.0f expected for the time)\n", min_blocks,
               max_blocks, seconds * 10.0);
    printf("  control process RSS     start %ld KiB, end %ld KiB, peak %ld KiB (end/start %.3f)\n",
           rss_start, rss_end, rss_peak, rss_start > 0 ? static_cast<double>(rss_end) / rss_start : 0.0);
    bool served = unanswered == 0 && closed == 0;
    printf("  every client served     %s%s\n", served ? "yes" : "NO",
           closed ? " (connections lost)" : "");
    return served ? 0 : 1;
}
