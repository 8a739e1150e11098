// dj_bench: what the DJ costs.
//  1. A pick on a full catalogue (3000 albums of 15 tracks, TRACKS_TO_CHECK
//     1000): the time per pick and the audio files it opened, against
//     reading the same WAV headers with `head -c 44`.  Two catalogues: every
//     track rested, and nine tracks in ten played within the rest time.
//  2. The control process's CPU while a track plays and nothing else
//     happens, against the player's in the same seconds: the control
//     process should sleep in select.  Needs pulseaudio; starts its own.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "catalogue/album.h"
#include "dj/picker.h"
#include "harness/pulse_fixture.h"
#include "harness/server_root.h"
#include "harness/tones.h"
#include "server/message.h"
#include "server/startup.h"

// Every audio file the picker opens goes through fopen: counted here, in
// front of the C library's.
static std::vector<std::string> opened;
extern "C" FILE* fopen(const char* path, const char* mode)
{
    using fopen_fn = FILE* (*)(const char*, const char*);
    static fopen_fn real = reinterpret_cast<fopen_fn>(dlsym(RTLD_NEXT, "fopen"));
    if (strncmp(path, "Media/", 6) == 0) opened.push_back(path);
    return real(path, mode);
}

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t0)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

void make_catalogue(bool mostly_played)
{
    int64_t now = time(nullptr);
    memset(album, 0, sizeof album);
    for (int a = 1; a <= 3000; ++a) {
        Album& al = album[a];
        al.in_use = 1;
        al.track_count = 15;
        for (int t = 1; t <= 15; ++t) {
            AlbumEntry& e = al.entries[t];
            snprintf(e.artist, sizeof e.artist, "Artist %d", a % 400);
            snprintf(e.title, sizeof e.title, "Song %d", t);
            e.status = '-';
            e.online = 1;
            e.last_picked = mostly_played && (a * 15 + t) % 10 != 0 ? now - 3600 : 0;
        }
    }
    max_album = 3000;
    online_tracks = 45000;
}

double cpu_ms(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> f;
    for (size_t at = close + 2; at < stat.size();) {
        size_t sp = stat.find(' ', at);
        f.push_back(stat.substr(at, sp - at));
        if (sp == std::string::npos) break;
        at = sp + 1;
    }
    // utime and stime are fields 14 and 15; f[0] is field 3.
    return (atof(f[11].c_str()) + atof(f[12].c_str())) * 1000.0 / sysconf(_SC_CLK_TCK);
}

void pick_cost(const std::string& dir)
{
    if (chdir(dir.c_str()) != 0) exit(1);
    mkdir("Media", 0777);
    const std::string header = mevra_test::tone_wav(1000, 0).substr(0, 44);
    for (int a = 1; a <= 3000; ++a)
        for (int t = 1; t <= 15; ++t) {
            char name[32];
            snprintf(name, sizeof name, "Media/%04d_%02d.wav", a, t);
            std::ofstream(name, std::ios::binary) << header;
        }
    play_mode = 3;
    tracks_to_check = 1000;
    for (bool mostly_played : {false, true}) {
        make_catalogue(mostly_played);
        const int picks = 200;
        std::vector<double> times;
        size_t files = 0;
        std::vector<std::string> sample;
        for (int i = 0; i < picks; ++i) {
            opened.clear();
            int64_t rest = 864000;
            int a, t, count;
            auto t0 = clock_type::now();
            choose_track(1, rest, a, t, count);
            times.push_back(since(t0));
            files += opened.size();
            if (opened.size() > sample.size()) sample = opened;
        }
        std::sort(times.begin(), times.end());
        // The baseline: head reading the headers of the pick that opened the most.
        std::string cmd = "head -q -c 44";
        for (const std::string& f : sample) cmd += " " + f;
        cmd += " > /dev/null";
        std::vector<double> head_times;
        for (int i = 0; i < 20; ++i) {
            auto t0 = clock_type::now();
            if (system(cmd.c_str()) != 0) break;
            head_times.push_back(since(t0));
        }
        std::sort(head_times.begin(), head_times.end());
        double head_ms = head_times.empty() ? 0 : head_times[head_times.size() / 2];
        printf("pick, %s: median %.3f ms, worst %.3f ms, %.1f files opened per pick (at most %zu)\n",
               mostly_played ? "9 in 10 tracks resting" : "every track rested",
               times[times.size() / 2], times.back(), static_cast<double>(files) / picks, sample.size());
        printf("    head -c 44 of those %zu files: %.3f ms; worst pick / head = %.2f\n", sample.size(),
               head_ms, head_ms > 0 ? times.back() / head_ms : 0);
    }
}

void idle_cpu()
{
    PulseServer pulse;
    if (!pulse.start()) {
        printf("idle CPU: no sound server\n");
        return;
    }
    mevra_test::ServerRoot server;
    server.write_file("Data/cd0001", mevra_test::tone_album("Bench", "Idle", 1, 14));
    server.write_file("Media/0001_01.wav", mevra_test::tone_wav(1000, 14.0));
    server.write_file("PlayLists/current.lst", "00000000 0001/01 Bench - Tone [00:14]\n");
    if (!server.start()) return;
    mevra_test::Client c = server.client();
    c.send(GO, 0, 0, 0);
    c.wait_for(PLIST_NOW, 5000);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto control = server.pids_of("Master"), player = server.pids_of("Player");
    if (control.empty() || player.empty()) return;
    double c0 = cpu_ms(control[0]), p0 = cpu_ms(player[0]);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double c1 = cpu_ms(control[0]), p1 = cpu_ms(player[0]);
    printf("while a track plays, 10 s: control process %.1f ms CPU, player %.1f ms; control / player = %.3f\n",
           c1 - c0, p1 - p0, p1 > p0 ? (c1 - c0) / (p1 - p0) : 0);
}

}  // namespace

int main()
{
    char tmpl[] = "/tmp/mevra-pick-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return 1;
    pick_cost(tmpl);
    if (chdir(cwd) != 0) return 1;
    std::string rm = std::string("rm -rf ") + tmpl;
    if (system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", tmpl);
    idle_cpu();
    return 0;
}
