// sound_bench: the analysis of a 4-minute track against sox's statistics and
// a plain read of the file, and the player's CPU time per second of audio
// against paplay's, without and with 16 listeners.  Needs sox, paplay and
// pulseaudio; starts its own sound server with a null sink.
#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "server/service.h"
#include "server/startup.h"
#include "sound/analysis.h"
#include "sound/audio_clients.h"
#include "sound/player.h"
#include "sound/sound_constants.h"
#include "sound/sound_tool.h"

namespace {

const std::string scripts = std::string(MEVRA_SOURCE_DIR) + "/scripts/";
const std::string build = MEVRA_BUILD_DIR;

double cpu_seconds(const rusage& r)
{
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Best wall time of runs of a shell command.
double best_wall(const std::string& cmd, int runs = 5)
{
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (system(cmd.c_str()) != 0) fprintf(stderr, "failed: %s\n", cmd.c_str());
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// CPU time of a program run to its end.
double program_cpu(const char* const argv[])
{
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    int status;
    rusage r{};
    wait4(pid, &status, 0, &r);
    return cpu_seconds(r);
}

// CPU time of the player on path, with listeners draining its stream.
double player_cpu(const std::string& path, int listeners, double& audio_seconds)
{
    std::vector<std::array<int, 2>> ends(listeners);
    memset(audio_clients, 0, sizeof audio_clients);
    for (auto& e : ends) {
        socketpair(AF_UNIX, SOCK_STREAM, 0, e.data());
        register_audio_client(e[0]);
    }
    std::atomic<bool> done{false};
    std::thread drain([&] {
        std::vector<pollfd> fds;
        for (auto& e : ends) fds.push_back({e[1], POLLIN, 0});
        static char sink[65536];
        while (!done && !fds.empty()) {
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (auto& p : fds)
                if (p.revents & POLLIN && read(p.fd, sink, sizeof sink) <= 0) p.fd = -1;
        }
    });
    TrackSlot& slot = playing_track;
    open_track(path.c_str(), slot);
    TrackAnalysis a = analyse_track(fileno(slot.file));
    slot.start = a.start;
    slot.end = a.end;
    slot.scale = static_cast<float>(a.scale);
    slot.pseudo_stereo = a.pseudo_stereo;
    audio_seconds = static_cast<double>(a.end - a.start) / bytes_per_second;
    fseek(slot.file, a.start, SEEK_SET);
    int pid = play_track(slot);
    for (auto& e : ends) close(e[0]);
    Message msg;
    int got;
    read_message(play_sock[1], msg, got, nullptr);
    rusage r{};
    int status;
    wait4(pid, &status, 0, &r);
    play_pid = 0;
    fclose(slot.file);
    done = true;
    drain.join();
    for (auto& e : ends) close(e[1]);
    memset(audio_clients, 0, sizeof audio_clients);
    return cpu_seconds(r);
}

}  // namespace

int main()
{
    char tmpl[] = "/tmp/mevra-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string track = dir + "/four_minutes.wav", short_track = dir + "/twenty_seconds.wav";
    std::string gen = "sox -n -r 44100 -c 2 -b 16 -e signed ";
    if (system((gen + track + " synth 240 pinknoise pinknoise vol 0.4").c_str()) != 0 ||
        system((gen + short_track + " synth 20 pinknoise pinknoise vol 0.4").c_str()) != 0) {
        fprintf(stderr, "sox cannot make the tracks\n");
        return 1;
    }

    double analyse = best_wall(build + "/mevra-analyse " + track + " >/dev/null");
    double sox = best_wall("sox " + track + " -n stats 2>/dev/null");
    double cat = best_wall("cat " + track + " >/dev/null");
    printf("analysis of a 4-minute track: mevra-analyse %.4f s, sox stats %.4f s, cat %.4f s\n",
           analyse, sox, cat);
    printf("  mevra-analyse / sox = %.4f (target at most 0.125)\n", analyse / sox);
    printf("  mevra-analyse / cat = %.2f\n", analyse / cat);

    std::string start = scripts + "pulse-test-server.sh start " + dir + "/pulse";
    FILE* p = popen(start.c_str(), "r");
    char line[512] = {};
    std::string server;
    while (p && fgets(line, sizeof line, p))
        if (strncmp(line, "PULSE_SERVER=", 13) == 0) server = std::string(line + 13, strcspn(line + 13, "\n"));
    if (!p || pclose(p) != 0 || server.empty()) {
        fprintf(stderr, "no sound server\n");
        return 1;
    }
    setenv("PULSE_SERVER", server.c_str(), 1);
    socketpair(AF_UNIX, SOCK_STREAM, 0, play_sock);
    socketpair(AF_UNIX, SOCK_STREAM, 0, fd_sock);
    player_settings = PlayerSettings{false, 0.0f, false, "true"};

    const char* paplay_argv[] = {"paplay", short_track.c_str(), nullptr};
    double paplay = program_cpu(paplay_argv) / 20.0;
    double seconds;
    double alone = player_cpu(short_track, 0, seconds) / seconds;
    double with16 = player_cpu(short_track, 16, seconds) / seconds;
    printf("CPU per second of audio: player %.5f s, player with 16 listeners %.5f s, paplay %.5f s\n",
           alone, with16, paplay);
    printf("  player / paplay = %.3f (target at most 1)\n", alone / paplay);
    printf("  player with 16 listeners / paplay = %.3f\n", with16 / paplay);

    std::string stop = scripts + "pulse-test-server.sh stop " + dir + "/pulse; rm -rf " + dir;
    return system(stop.c_str()) == 0 ? 0 : 1;
}
