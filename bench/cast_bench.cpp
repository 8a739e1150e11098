// mevra-cast against baselines measured in the same run, on a real server
// playing one long track through a private sound server:
//  1. Snapcast: mevra-cast's CPU time per second of audio fed to a
//     snapserver's tcp source, against cat of the same PCM into the same
//     source socket (which snapserver reads at the pace of real time);
//  2. Icecast: mevra-cast's CPU time per second of audio as the source of
//     an Icecast mount, against opusenc of the same audio at the same bit
//     rate.  Target for both: at most 1.2 times the baseline;
//  3. the rooms' relative timing, which is Snapcast's promise and not ours,
//     measured anyway: two snapclients play into one null sink a track of
//     single-sample clicks, so that the recording shows each click twice,
//     as far apart as the rooms are.
#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cast/cast_fixture.h"
#include "harness/pulse_fixture.h"
#include "harness/tones.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

constexpr int bitrate_kbps = 128;
constexpr double track_seconds = 30;

// The time a running process has been on a CPU, all its threads, in
// seconds: the scheduler's own account, in nanoseconds (the clock ticks of
// /proc/PID/stat are too coarse for a few milliseconds a second).
double cpu_seconds(pid_t pid)
{
    double total = 0;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(tasks + "/" + e->d_name + "/schedstat");
        double ns = 0;
        if (f >> ns) total += ns / 1e9;
    }
    closedir(dir);
    return total;
}

// Runs argv with stdout on fd (when >= 0) and returns its CPU seconds.
double run_for_cpu(const std::vector<std::string>& argv, int out_fd = -1)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (out_fd >= 0) dup2(out_fd, STDOUT_FILENO);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

std::optional<std::pair<int, int>> next_start(Client& watcher)
{
    for (;;) {
        auto m = watcher.wait_for(PLIST_NOW, 60000);
        if (!m) return std::nullopt;
        if (m->p3 >= 1 && m->p2 != NO_ALBUM) return std::pair{static_cast<int>(m->p2), static_cast<int>(m->p3)};
    }
}

bool wait_played(Client& watcher)
{
    for (;;) {
        auto m = watcher.wait_for(PLIST_UPDATE, 120000);
        if (!m) return false;
        if (m->text.compare(0, 7, "0001 01") != 0) return true;
    }
}

[[noreturn]] void fail(const std::string& what)
{
    fprintf(stderr, "cast_bench: %s\n", what.c_str());
    exit(1);
}

// The audio the track plays, as the player sends it (a tone that needs no
// widening or scaling is passed on as it is, near enough for the cost).
std::string pcm_of(const std::string& wav) { return wav.substr(44); }

void cpu_per_second()
{
    PulseServer house;
    if (!house.start()) fail("no sound server");
    ServerRoot root;
    std::string wav = tone_wav(1000, track_seconds);
    root.write_file("Data/cd0001", tone_album("Bench", "Bench", 1, static_cast<int>(track_seconds)));
    root.write_file("Media/0001_01.wav", wav);
    if (!root.start()) fail(root.failure());
    CastDir dir;
    std::ofstream(dir.file("track.wav"), std::ios::binary) << wav;
    std::ofstream(dir.file("track.pcm"), std::ios::binary) << pcm_of(wav);

    SnapServer snap(dir, dir.file("snap.cfg"));
    std::ofstream(dir.file("snap.cfg")) << "SERVER = 127.0.0.1:" << root.port() << "\n";
    if (!snap.start()) fail("snapserver: " + snap.log());
    Icecast icecast(dir, "bench");
    if (!icecast.start()) fail("icecast: " + icecast.log());

    // Two feeds, one output each, so that each figure is one engine's.
    CastDir snap_dir, ice_dir;
    CastProgram to_snap(snap_dir, "SERVER = 127.0.0.1:" + std::to_string(root.port()) +
                                      "\nSNAPCAST_TCP = 127.0.0.1:" + std::to_string(snap.source_port()) + "\n");
    CastProgram to_ice(ice_dir, "SERVER = 127.0.0.1:" + std::to_string(root.port()) + "\nICECAST = 127.0.0.1:" +
                                    std::to_string(icecast.port()) + "\nICECAST_PASSWORD = bench\n" +
                                    "ICECAST_BITRATE = " + std::to_string(bitrate_kbps) + "\n");
    if (!to_snap.start() || !to_ice.start()) fail("mevra-cast did not start");
    if (!wait_until([&] {
            auto s = snap.stream_status();
            return s && s->value("status", "") == "playing" && icecast.listeners("/mevra.opus") >= 0;
        }, 20000))
        fail("the feeds did not start: " + to_snap.log() + to_ice.log());

    Client watcher = root.client();
    watcher.send(PLIST_ADD, 0, 1, 1, "current.lst");
    watcher.send(GO, 0, 0, 0);
    if (!next_start(watcher)) fail("the track did not start");
    double snap0 = cpu_seconds(to_snap.program().pid()), ice0 = cpu_seconds(to_ice.program().pid());
    watcher.send(STOP, 0, 0, 0);
    if (!wait_played(watcher)) fail("the track did not end");
    double snap_cpu = cpu_seconds(to_snap.program().pid()) - snap0;
    double ice_cpu = cpu_seconds(to_ice.program().pid()) - ice0;
    to_snap.program().kill();
    to_ice.program().kill();

    // Baselines: the same PCM into the same source socket, once mevra-cast
    // has left it; the same audio through opusenc at the same bit rate.
    if (!wait_until([&] {
            int fd = connect_loopback(snap.source_port());
            if (fd < 0) return false;
            double cat_cpu = run_for_cpu({"cat", dir.file("track.pcm")}, fd);
            close(fd);
            printf("snapcast: mevra-cast %.2f ms CPU per second of audio, cat %.2f ms: %.2fx (target 1.2x)\n",
                   1000 * snap_cpu / track_seconds, 1000 * cat_cpu / track_seconds, snap_cpu / cat_cpu);
            return true;
        }, 10000))
        fail("no source socket for cat");
    // A second baseline, the least any relay costs: cat passing on the same
    // PCM from a socket, where it comes as the player sends it, a block
    // every tenth of a second, into the same source socket.
    if (!wait_until([&] {
            int fd = connect_loopback(snap.source_port());
            if (fd < 0) return false;
            int pair[2];
            socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
            std::string pcm = pcm_of(wav);
            std::thread player([&] {
                auto due = std::chrono::steady_clock::now();
                for (size_t at = 0; at < pcm.size(); at += 17640) {
                    std::this_thread::sleep_until(due += std::chrono::milliseconds(100));
                    if (write(pair[0], pcm.data() + at, std::min<size_t>(17640, pcm.size() - at)) < 0) break;
                }
                close(pair[0]);
            });
            pid_t pid = fork();
            if (pid == 0) {
                dup2(pair[1], STDIN_FILENO);
                dup2(fd, STDOUT_FILENO);
                close(pair[0]);
                execlp("cat", "cat", static_cast<char*>(nullptr));
                _exit(127);
            }
            close(pair[1]);
            int status;
            rusage usage{};
            wait4(pid, &status, 0, &usage);
            player.join();
            close(fd);
            double relay_cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                               usage.ru_stime.tv_usec / 1e6;
            printf("snapcast: cat as a relay from a socket, a block every 100 ms: %.2f ms; mevra-cast %.2fx that\n",
                   1000 * relay_cpu / track_seconds, snap_cpu / relay_cpu);
            return true;
        }, 10000))
        fail("no source socket for cat");
    double opusenc_cpu = run_for_cpu({"opusenc", "--quiet", "--bitrate", std::to_string(bitrate_kbps),
                                      dir.file("track.wav"), "/dev/null"});
    printf("icecast: mevra-cast %.2f ms CPU per second of audio, opusenc %.2f ms: %.2fx (target 1.2x)\n",
           1000 * ice_cpu / track_seconds, 1000 * opusenc_cpu / track_seconds, ice_cpu / opusenc_cpu);
}

// A track of clicks in the left channel, one every quarter second.
std::string click_wav(double seconds)
{
    std::string wav = tone_wav(1000, seconds);
    size_t frames = (wav.size() - 44) / 4;
    std::vector<int16_t> s(frames * 2, 0);
    for (size_t f = 44100 / 8; f < frames; f += 44100 / 4) s[2 * f] = 20000;
    memcpy(&wav[44], s.data(), s.size() * 2);
    return wav;
}

void room_offset()
{
    PulseServer house;
    if (!house.start()) fail("no sound server");
    const double seconds = 12;
    ServerRoot root;
    root.write_file("Data/cd0001", tone_album("Bench", "Clicks", 1, static_cast<int>(seconds)));
    root.write_file("Media/0001_01.wav", click_wav(seconds));
    if (!root.start()) fail(root.failure());
    PulseServer rooms;
    if (!rooms.start()) fail("no sound server for the rooms");
    setenv("PULSE_SERVER", house.server().c_str(), 1);
    CastDir dir;
    SnapServer snap(dir, dir.file("cast.cfg"));
    CastProgram cast(dir, "SERVER = 127.0.0.1:" + std::to_string(root.port()) + "\nSNAPCAST_TCP = 127.0.0.1:" +
                              std::to_string(snap.source_port()) + "\n");
    if (!snap.start() || !cast.start()) fail("snapserver or mevra-cast did not start");
    SnapClient a, b;
    a.start(snap, "room-a", rooms.server(), dir.file("a.log"));
    b.start(snap, "room-b", rooms.server(), dir.file("b.log"));
    if (!wait_until([&] { return snap.connected_clients() == 2; }, 20000)) fail("snapclients: " + snap.log());
    // Snapclient settles its timing over its first seconds.
    sleep(3);
    MonitorRecorder rec;
    setenv("PULSE_SERVER", rooms.server().c_str(), 1);
    if (!rec.start(dir.file("rooms.raw"))) fail("no recording");
    setenv("PULSE_SERVER", house.server().c_str(), 1);
    Client watcher = root.client();
    watcher.send(PLIST_ADD, 0, 1, 1, "current.lst");
    watcher.send(GO, 0, 0, 0);
    if (!next_start(watcher)) fail("the track did not start");
    watcher.send(STOP, 0, 0, 0);
    if (!wait_played(watcher)) fail("the track did not end");
    std::vector<int16_t> s = rec.stop_after(3 * 44100 * 2);

    // Clicks: samples above half a click's height; those within 50 ms of
    // each other are the two rooms' copies of one click.
    std::vector<size_t> peaks;
    int16_t top = 0;
    for (size_t i = 0; i < s.size(); i += 2) top = std::max<int16_t>(top, static_cast<int16_t>(std::abs(s[i])));
    for (size_t i = 0; i < s.size(); i += 2)
        if (std::abs(s[i]) > top / 3 && (peaks.empty() || i / 2 > peaks.back() + 8)) peaks.push_back(i / 2);
    std::vector<double> offsets;
    size_t single = 0;
    for (size_t i = 0; i < peaks.size();) {
        if (i + 1 < peaks.size() && peaks[i + 1] - peaks[i] < 44100 / 20) {
            offsets.push_back(1000.0 * static_cast<double>(peaks[i + 1] - peaks[i]) / 44100);
            i += 2;
        } else {
            offsets.push_back(0);  // both rooms within a few samples: one click of twice the height
            ++single;
            ++i;
        }
    }
    if (offsets.empty()) fail("no clicks in the rooms' recording");
    std::sort(offsets.begin(), offsets.end());
    printf("rooms: %zu clicks (%zu as one), offset between the two rooms median %.2f ms, max %.2f ms\n",
           offsets.size(), single, offsets[offsets.size() / 2], offsets.back());
}

}  // namespace

int main()
{
    cpu_per_second();
    room_offset();
    return 0;
}
