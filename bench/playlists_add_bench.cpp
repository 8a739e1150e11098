// PLIST_ADD on queues of growing length: every request reads, edits and
// rewrites the whole file, so its cost should grow with the length and no
// faster.  Prints the time per request and the ratio to the shortest queue.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "catalogue/album.h"
#include "playlists/chain.h"
#include "playlists/playlist_control.h"
#include "server/log.h"
#include "server/service.h"
#include "server/startup.h"

namespace {

void write_queue(int length)
{
    std::string text;
    char line[300];
    for (int i = 0; i < length; ++i) {
        int a = 1 + i / 99, t = 1 + i % 99;
        ChainNode n{nullptr, nullptr, &album[a].entries[t], a, t, (int64_t)time(nullptr) - 3600};
        format_entry_line(n, n.stamp, line, sizeof line);
        text += line;
    }
    FILE* f = fopen("PlayLists/current.lst", "w");
    fputs(text.c_str(), f);
    fclose(f);
}

// Microseconds per add-and-delete round of a track not in the queue.
double round_cost(int length, int rounds, int fd, int peer)
{
    write_queue(length);
    static Message m;
    char drain[65536];
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        for (int code : {PLIST_ADD, PLIST_DELETE}) {
            clear_message(m, code);
            m.origin = fd;
            m.p2 = 100;
            m.p3 = 1;
            set_text(m, "current.lst");
            playlist_control(m);
            while (recv(peer, drain, sizeof drain, MSG_DONTWAIT) > 0) {}
        }
    }
    auto spent = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::micro>(spent).count() / rounds;
}

}  // namespace

int main()
{
    char dir[] = "/tmp/mevra-bench-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
    mkdir("PlayLists", 0777);
    logfile = fopen("mevra.log", "a");
    master = 0;  // no scheduling step: the edit alone is measured
    for (int a = 1; a <= 100; ++a) {
        album[a].in_use = 1;
        for (int t = 1; t < MAX_ENTRIES; ++t) {
            snprintf(album[a].entries[t].artist, 67, "Artist %d", a);
            snprintf(album[a].entries[t].title, 67, "Title %d.%d", a, t);
            strcpy(album[a].entries[t].duration, "03:30");
        }
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
    clients[0] = ClientSlot{1, pair[0], 0, 0, 0};

    const int lengths[] = {100, 1000, 4096};
    double base = 0;
    printf("%8s %14s %10s %12s\n", "entries", "us per round", "ratio", "length ratio");
    for (int length : lengths) {
        double cost = round_cost(length, length >= 4096 ? 50 : 200, pair[0], pair[1]);
        if (base == 0) base = cost;
        printf("%8d %14.1f %10.2f %12.2f\n", length, cost, cost / base, length / 100.0);
    }
    std::string cmd = std::string("rm -rf '") + dir + "'";
    return system(cmd.c_str());
}
