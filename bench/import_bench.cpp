// mevractl import of a generated library (20 albums of 10 FLAC tracks of
// 30 s, tagged) into a real server, against a baseline measured in the same
// run: the same 200 files converted to WAV by sox, as many at once as there
// are cores, which is what a careful user would script by hand.  Both run
// on the same cores and write to the same file system.
//  1. tracks per second of the import against the baseline's; target: at
//     least 0.9 of it;
//  2. the import's peak memory (the largest resident set of mevractl).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "harness/server_root.h"

using mevra_test::ServerRoot;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int albums = 20;
constexpr int tracks = 10;
constexpr int seconds = 30;
constexpr int turns = 2;

int cores()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

void shell(const std::string& cmd)
{
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "failed: %s\n", cmd.c_str());
        exit(1);
    }
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs argv to its end; its peak resident set in KiB into max_rss.
double run(const std::vector<std::string>& args, long& max_rss)
{
    auto t = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        freopen("/dev/null", "w", stdout);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    double took = seconds_since(t);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "failed: %s\n", args[0].c_str());
        exit(1);
    }
    max_rss = usage.ru_maxrss;
    return took;
}

}  // namespace

int main()
{
    const int n = cores();
    ServerRoot root;
    if (!root.start()) {
        fprintf(stderr, "the server did not start: %s\n", root.failure().c_str());
        return 1;
    }
    const std::string lib = root.path("library");
    const std::string out = root.path("sox-out");
    // The library, made by sox on every core: tones of a different pitch
    // for every track, so no two files compress alike.
    std::string list;
    for (int a = 1; a <= albums; ++a) {
        std::string dir = lib + "/Artist " + std::to_string(a) + " - Album " + std::to_string(a);
        shell("mkdir -p '" + dir + "'");
        for (int t = 1; t <= tracks; ++t) {
            char name[64];
            snprintf(name, sizeof name, "/%02d - Song %d.flac", t, t);
            list += "-n -r 44100 -c 2 -b 16 --comment 'TITLE=Song " + std::to_string(t) + "' --comment 'TRACKNUMBER=" +
                    std::to_string(t) + "' '" + dir + name + "' synth " + std::to_string(seconds) + " sine " +
                    std::to_string(200 + a * 13 + t * 7) + " sine " + std::to_string(330 + t) + "\n";
        }
    }
    root.write_file("sox-make.txt", list);
    printf("making %d FLAC tracks of %d s on %d cores...\n", albums * tracks, seconds, n);
    fflush(stdout);
    shell("cd '" + root.root() + "' && xargs -P " + std::to_string(n) + " -L 1 sox -q < sox-make.txt");

    const double count = albums * tracks;
    double best_sox = 1e9, best_import = 1e9;
    long peak = 0;
    for (int turn = 0; turn < turns; ++turn) {
        // The baseline: every file to a WAV of the server's format.
        shell("rm -rf '" + out + "' && mkdir -p '" + out + "'");
        auto t = Clock::now();
        shell("cd '" + lib + "' && find . -name '*.flac' -print0 | xargs -0 -P " + std::to_string(n) +
              " -I{} sh -c 'sox -q \"$1\" -r 44100 -c 2 -b 16 \"" + out + "/$(echo \"$1\" | tr / _).wav\"' _ {}");
        best_sox = std::min(best_sox, seconds_since(t));
        shell("rm -rf '" + out + "'");

        long rss = 0;
        double took = run({MEVRACTL_BINARY, "--root", root.root(), "import", "--again", lib}, rss);
        best_import = std::min(best_import, took);
        peak = std::max(peak, rss);
        // The next turn starts from an empty catalogue and Media.
        for (int a = 1; a <= albums; ++a)
            shell(std::string(MEVRACTL_BINARY) + " -p " + std::to_string(root.port()) + " album " +
                  std::to_string(a) + " delete --force >/dev/null 2>&1 || true");
    }
    double sox_rate = count / best_sox, import_rate = count / best_import;
    printf("baseline, sox on %d cores:   %6.1f tracks/s (%.2f s)\n", n, sox_rate, best_sox);
    printf("mevractl import (--jobs %d): %6.1f tracks/s (%.2f s)\n", n, import_rate, best_import);
    printf("ratio: %.2f of the baseline (target: at least 0.90)\n", import_rate / sox_rate);
    printf("peak memory of the import: %.1f MB\n", static_cast<double>(peak) / 1024);
    return 0;
}
