// Catalogue speed against baselines measured in the same run:
//  1. start-up with 3000 albums of 15 tracks, against an empty catalogue and
//     against cat reading the same 3000 files;
//  2. ALBUM_READ round trips from one client over loopback, against a
//     minimal server on loopback that answers every request with a reply of
//     the same size and does nothing else.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness/server_root.h"
#include "server/message.h"

using mevra_test::Client;
using mevra_test::ServerRoot;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int albums = 3000;
constexpr int tracks = 15;
constexpr int start_runs = 7;
constexpr int round_trips = 20000;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string album_file(int n)
{
    char line[128];
    std::string text;
    snprintf(line, sizeof line, "Artist %d\nAlbum %d\n%s\n", n, n, "61:07 - 00000000 0 A60B3F0C 0");
    text += line;
    for (int t = 1; t <= tracks; ++t) {
        snprintf(line, sizeof line, "Artist %d\nSong %d of album %d\n03:58 S 65A1B2C3 1 65A1B2C3 %d\n",
                 n, t, n, t);
        text += line;
    }
    return text;
}

// Median seconds from running the binary until its loop answers a greeting.
double start_up(ServerRoot& root)
{
    std::vector<double> runs;
    for (int i = 0; i < start_runs; ++i) {
        auto t = Clock::now();
        if (!root.start()) {
            fprintf(stderr, "start failed: %s\n", root.failure().c_str());
            exit(1);
        }
        runs.push_back(seconds_since(t));
        root.stop();
    }
    return median(runs);
}

double cat_files(const ServerRoot& root)
{
    std::vector<double> runs;
    std::string cmd = "cd '" + root.root() + "' && cat Data/cd* > /dev/null";
    for (int i = 0; i < start_runs; ++i) {
        auto t = Clock::now();
        if (system(cmd.c_str()) != 0) exit(1);
        runs.push_back(seconds_since(t));
    }
    return median(runs);
}

// Every reply must carry a whole album, or the server answered something else.
double album_reads_per_second(int port, size_t album_size)
{
    Client c;
    if (!c.connect(port) || c.greet() < 0) exit(1);
    auto t = Clock::now();
    for (int i = 0; i < round_trips; ++i) {
        c.send(ALBUM_READ, 0, 1000 + i % 2000, 0);
        auto r = c.read();
        if (!r || r->text.size() != album_size) {
            fprintf(stderr, "no album in the reply\n");
            exit(1);
        }
    }
    return round_trips / seconds_since(t);
}

bool read_exactly(int fd, char* out, size_t n)
{
    for (size_t got = 0; got < n;) {
        ssize_t r = read(fd, out + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Answers every request (a header without text after the greeting) with
// reply, a message of the size the real server sends.
void minimal_server(int listener, std::string reply)
{
    int fd = accept(listener, nullptr, nullptr);
    char header[MESSAGE_HEADER_SIZE];
    std::string greeting = "70 0300 0000 0000 0000 ";
    while (read_exactly(fd, header, sizeof header)) {
        const std::string& out = header[0] == '7' ? greeting : reply;
        if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) break;
    }
    close(fd);
}

double minimal_round_trips_per_second(size_t reply_text)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1) != 0)
        exit(1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    char header[MESSAGE_HEADER_SIZE + 1];
    format_header(header, ALBUM_READ, 0, 1, 0, static_cast<uint32_t>(reply_text));
    std::thread server(minimal_server, listener, std::string(header) + std::string(reply_text, 'x'));
    double rate = album_reads_per_second(ntohs(addr.sin_port), reply_text);
    server.join();
    close(listener);
    return rate;
}

}  // namespace

int main()
{
    ServerRoot empty;
    double empty_start = start_up(empty);

    ServerRoot root;
    for (int n = 1; n <= albums; ++n) {
        char name[32];
        snprintf(name, sizeof name, "Data/cd%04d", n);
        root.write_file(name, album_file(n));
    }
    double full_start = start_up(root);
    double cat = cat_files(root);
    printf("start-up, %d albums x %d tracks: %.1f ms (empty catalogue %.1f ms)\n", albums, tracks,
           full_start * 1e3, empty_start * 1e3);
    printf("cat of the same files:             %.1f ms\n", cat * 1e3);
    printf("ratio start-up / cat:               %.2f\n", full_start / cat);
    printf("ratio catalogue load / cat:         %.2f  (start-up minus empty start-up)\n",
           (full_start - empty_start) / cat);

    // Album numbers of equal digit count give replies of equal size.  The
    // two alternate, so that a slow moment of the machine hits both.
    size_t reply = album_file(1000).size();
    if (!root.start()) return 1;
    std::vector<double> server_rates, minimal_rates;
    for (int i = 0; i < 3; ++i) {
        server_rates.push_back(album_reads_per_second(root.port(), reply));
        minimal_rates.push_back(minimal_round_trips_per_second(reply));
    }
    root.stop();
    double server_rate = median(server_rates), minimal_rate = median(minimal_rates);
    printf("ALBUM_READ round trips:            %.0f per second\n", server_rate);
    printf("minimal loopback server:           %.0f per second\n", minimal_rate);
    printf("ratio server / minimal:             %.2f\n", server_rate / minimal_rate);
}
