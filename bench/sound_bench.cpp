// sound_bench: the analysis of a 4-minute track against sox's statistics and
// a plain read of the file, and the player's CPU time per second of audio
// of the player and the output together against paplay's, without and with
// 16 listeners (the output serves them).  Needs sox, paplay and
// pulseaudio; starts its own sound server with a null sink.
//
// The commands are run directly (no shell), in turns, after one warm-up run
// each, so every one finds the file in the page cache; the best and the
// median of the runs are printed.  The player and paplay both use the sound
// server's default buffering.  CPU per second is given two ways: all of a
// 10-second run divided by its length, and the steady rate with start-up
// taken out (a 10-second run less a 2-second run, over the 8 seconds between).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
#include "sound/output.h"
#include "sound/output_link.h"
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

// Wall time of one run of a program, its output thrown away.
double program_wall(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fprintf(stderr, "failed: %s\n", argv[0]);
    return t;
}

struct Stats {
    double best, median;
};

Stats stats(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2]};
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
    // The output takes the listeners with it at its fork, and plays what the
    // player sends; the report comes once the last sample has been heard.
    player_settings.handover_ms = 0;
    int output = start_output();
    int pid = play_track(slot);
    for (auto& e : ends) close(e[0]);
    Message msg;
    int got;
    read_message(play_sock[1], msg, got, nullptr);
    rusage r{}, out{};
    int status;
    wait4(pid, &status, 0, &r);
    play_pid = 0;
    kill(output, SIGKILL);
    wait4(output, &status, 0, &out);
    output_pid = 0;
    r.ru_utime.tv_sec += out.ru_utime.tv_sec;
    r.ru_utime.tv_usec += out.ru_utime.tv_usec;
    r.ru_stime.tv_sec += out.ru_stime.tv_sec;
    r.ru_stime.tv_usec += out.ru_stime.tv_usec;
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
    std::string track = dir + "/four_minutes.wav";
    std::string ten = dir + "/ten_seconds.wav", two = dir + "/two_seconds.wav";
    std::string gen = "sox -n -r 44100 -c 2 -b 16 -e signed ";
    for (auto [path, seconds] : {std::pair{track, 240}, {ten, 10}, {two, 2}}) {
        std::string cmd = gen + path + " synth " + std::to_string(seconds) + " pinknoise pinknoise vol 0.4";
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "sox cannot make the tracks\n");
            return 1;
        }
    }

    const std::vector<std::vector<std::string>> commands = {
        {build + "/mevra-analyse", track}, {"sox", track, "-n", "stats"}, {"cat", track}};
    std::vector<std::vector<double>> walls(commands.size());
    for (const auto& c : commands) program_wall(c);  // warm-up: the file is in the page cache
    for (int round = 0; round < 9; ++round)
        for (size_t i = 0; i < commands.size(); ++i) walls[i].push_back(program_wall(commands[i]));
    Stats analyse = stats(walls[0]), sox = stats(walls[1]), cat = stats(walls[2]);
    printf("analysis of a 4-minute track, best (median) of 9 runs:\n");
    printf("  mevra-analyse %.4f s (%.4f), sox stats %.4f s (%.4f), cat %.4f s (%.4f)\n", analyse.best,
           analyse.median, sox.best, sox.median, cat.best, cat.median);
    printf("  mevra-analyse / sox = %.4f (%.4f) (target at most 0.125)\n", analyse.best / sox.best,
           analyse.median / sox.median);
    printf("  mevra-analyse / cat = %.2f (%.2f)\n", analyse.best / cat.best, analyse.median / cat.median);
    fflush(stdout);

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
    if (!open_output_link()) {
        fprintf(stderr, "socketpair failed\n");
        return 1;
    }
    player_settings = PlayerSettings{false, 0.0f, false, "true"};

    // CPU seconds of whole runs, per kind and track length, in turns.
    enum { paplay, alone, with16, kinds };
    std::vector<double> cpu[kinds][2];
    double seconds[2] = {10.0, 2.0};
    const std::string* tracks[2] = {&ten, &two};
    for (int round = 0; round < 3; ++round) {
        for (int t = 0; t < 2; ++t) {
            const char* paplay_argv[] = {"paplay", tracks[t]->c_str(), nullptr};
            cpu[paplay][t].push_back(program_cpu(paplay_argv));
            cpu[alone][t].push_back(player_cpu(*tracks[t], 0, seconds[t]));
            cpu[with16][t].push_back(player_cpu(*tracks[t], 16, seconds[t]));
        }
    }
    double per_second[kinds], steady[kinds];
    for (int k = 0; k < kinds; ++k) {
        double long_run = stats(cpu[k][0]).median, short_run = stats(cpu[k][1]).median;
        per_second[k] = long_run / seconds[0];
        steady[k] = (long_run - short_run) / (seconds[0] - seconds[1]);
    }
    printf("CPU per second of audio, median of 3 runs (whole 10-second run; steady, start-up taken out):\n");
    printf("  player and output %.5f s (%.5f), with 16 listeners %.5f s (%.5f), paplay %.5f s (%.5f)\n",
           per_second[alone], steady[alone], per_second[with16], steady[with16], per_second[paplay],
           steady[paplay]);
    printf("  player and output / paplay = %.3f (%.3f) (target at most 1)\n", per_second[alone] / per_second[paplay],
           steady[alone] / steady[paplay]);
    printf("  with 16 listeners / paplay = %.3f (%.3f)\n", per_second[with16] / per_second[paplay],
           steady[with16] / steady[paplay]);

    std::string stop = scripts + "pulse-test-server.sh stop " + dir + "/pulse; rm -rf " + dir;
    return system(stop.c_str()) == 0 ? 0 : 1;
}
