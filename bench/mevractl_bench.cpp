// mevractl on a full catalogue (3000 albums of 15 tracks), against a
// baseline measured in the same run: the same 3000 ALBUM_READ requests sent
// one at a time, each waiting for its answer.
//  1. the client helper's pipelined catalogue read against that baseline;
//  2. the real "mevractl --json albums" and "mevractl --json search" (one
//     process each: start, connect, read everything, print) against it.
// Target: the whole catalogue in under a third of the one-at-a-time time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/albums.h"
#include "harness/server_root.h"

using mevra_test::ServerRoot;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int albums = 3000;
constexpr int tracks = 15;
constexpr int turns = 5;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string album_file(int n)
{
    char line[160];
    snprintf(line, sizeof line, "Artist %d\nAlbum %d\n61:07 - 00000000 0 A60B3F0C 0\n", n, n);
    std::string text = line;
    for (int t = 1; t <= tracks; ++t) {
        snprintf(line, sizeof line, "Artist %d\nSong %d of album %d\n03:58 S 65A1B2C3 1 65A1B2C3 %d\n", n, t,
                 n, t);
        text += line;
    }
    return text;
}

double read_all(Connection& c, int window, size_t& got)
{
    std::vector<ClientAlbum> out;
    auto t = Clock::now();
    if (!read_catalogue(c, out, 10000, window)) {
        fprintf(stderr, "the catalogue read failed\n");
        exit(1);
    }
    got = out.size();
    return seconds_since(t);
}

double run_ctl(int port, const std::string& args)
{
    std::string cmd = std::string(MEVRACTL_BINARY) + " -p " + std::to_string(port) + " --json " + args + " >/dev/null";
    auto t = Clock::now();
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "failed: %s\n", cmd.c_str());
        exit(1);
    }
    return seconds_since(t);
}

}  // namespace

int main()
{
    ServerRoot root;
    for (int n = 1; n <= albums; ++n) {
        char name[32];
        snprintf(name, sizeof name, "Data/cd%04d", n);
        root.write_file(name, album_file(n));
    }
    if (!root.start()) {
        fprintf(stderr, "the server did not start: %s\n", root.failure().c_str());
        return 1;
    }
    Connection c;
    if (!c.open("127.0.0.1", root.port())) {
        fprintf(stderr, "%s\n", c.error().c_str());
        return 1;
    }
    // Best of several turns, taken in turns so that a busy moment of the
    // machine weighs on each alike.
    double single = 1e9, pipelined = 1e9, albums_verb = 1e9, search_verb = 1e9;
    size_t got = 0;
    read_all(c, default_read_window, got);  // warm-up
    for (int i = 0; i < turns; ++i) {
        single = std::min(single, read_all(c, 1, got));
        pipelined = std::min(pipelined, read_all(c, default_read_window, got));
        albums_verb = std::min(albums_verb, run_ctl(root.port(), "albums"));
        search_verb = std::min(search_verb, run_ctl(root.port(), "search 'song 7 of album 29'"));
    }
    printf("catalogue of %zu albums, %d tracks each, best of %d turns\n", got, tracks, turns);
    printf("one request at a time (baseline)  %8.1f ms\n", single * 1000);
    printf("pipelined read, window %2d          %8.1f ms  ratio %.2f\n", default_read_window, pipelined * 1000,
           pipelined / single);
    printf("mevractl --json albums            %8.1f ms  ratio %.2f\n", albums_verb * 1000, albums_verb / single);
    printf("mevractl --json search            %8.1f ms  ratio %.2f\n", search_verb * 1000, search_verb / single);
    printf("target: ratio below 0.33\n");
    return 0;
}
