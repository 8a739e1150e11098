// mevra-web against baselines measured in the same run:
//  1. event latency: from a queue change by another client of the server to
//     its event on the gateway's event stream (what a page receives), median
//     over 100 changes, against that client's own round trip to the server;
//  2. listening: the gateway's CPU time per second of audio with 0, 1, 10
//     and 50 listeners of each format, fed by a stand-in server, and the CPU
//     each listener adds against what the one registration costs alone.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client/connection.h"
#include "client/request.h"
#include "harness/server_root.h"
#include "server/message.h"
#include "web/listen.h"
#include "web/web_fixture.h"

using namespace mevra_test;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void event_latency()
{
    ServerRoot root;
    std::string album = "Bench\nAlbum\n01:00 - 00000000 0 00000000 0\n";
    for (int t = 1; t <= 2; ++t) album += "Bench\nTrack " + std::to_string(t) + "\n00:20 - 00000000 1 00000000 0\n";
    root.write_file("Data/cd0001", album);
    if (!root.start()) {
        fprintf(stderr, "server: %s\n", root.failure().c_str());
        exit(1);
    }
    WebGateway web(root.port());
    if (!web.start()) {
        fprintf(stderr, "gateway: %s\n", web.failure().c_str());
        exit(1);
    }
    EventReader page(web.port());
    page.wait_for("state");
    // The other client is a real one: the client library's connection.
    Connection other;
    if (!other.open("127.0.0.1", root.port())) {
        fprintf(stderr, "client: %s\n", other.error().c_str());
        exit(1);
    }
    // And a client of the server that only listens: the broadcast as the
    // server delivers it, without the gateway.
    Connection watcher;
    if (!watcher.open("127.0.0.1", root.port())) exit(1);
    auto answer = new_message(), seen = new_message();
    std::vector<double> trips, events, direct;
    for (int i = 0; i < 100; ++i) {
        bool add = i % 2 == 0;
        uint64_t code = add ? PLIST_ADD : PLIST_DELETE;
        size_t want = add ? 1 : 0;
        auto t0 = Clock::now();
        bool reply = request(other, code, 1, 1, "current.lst", *answer) == Answer::received;
        auto t1 = Clock::now();
        bool heard = await_code(watcher, PLIST_UPDATE, *seen, 5000) == Answer::received;
        auto t_direct = Clock::now();
        auto e = page.wait_for("queue", [want](const json& d) { return d["queue"].size() == want; });
        auto t2 = Clock::now();
        if (!heard) exit(1);
        direct.push_back(ms_between(t0, t_direct));
        if (!reply || !e) {
            fprintf(stderr, "change %d: no %s\n", i, reply ? "event" : "answer");
            exit(1);
        }
        trips.push_back(ms_between(t0, t1));
        events.push_back(ms_between(t0, t2));
    }
    double trip = median(trips), event = median(events), plain = median(direct);
    printf("event latency over 100 queue changes: median %.3f ms to the page's stream, "
           "%.3f ms for the changing client's own round trip: ratio %.2f\n",
           event, trip, event / trip);
    printf("  the same broadcast reaches a plain client of the server in %.3f ms: the gateway adds "
           "%.3f ms (ratio %.2f)\n", plain, event - plain, event / plain);
}

// The CPU time (ms) a process has used.
double cpu_ms(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t at = stat.rfind(')');
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = at + 2; i <= stat.size(); ++i) {
        if (i == stat.size() || stat[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += stat[i];
        }
    }
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) * 1000.0 / ticks;  // utime + stime
}

// One listener: reads its stream and counts the bytes.
class Listener {
public:
    Listener(int port, const char* path)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
        thread_ = std::thread([this] {
            char buf[65536];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) {
                    ended_ = true;
                    return;
                }
                bytes_ += static_cast<size_t>(n);
            }
        });
    }
    ~Listener()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    size_t bytes() const { return bytes_; }
    bool ended() const { return ended_; }

private:
    int fd_;
    std::thread thread_;
    std::atomic<bool> stop_{false}, ended_{false};
    std::atomic<size_t> bytes_{0};
};

// CPU ms per second of audio while `count` listeners of path are fed
// `seconds` of audio by the stand-in server; dropped counts the listeners
// whose stream ended.
double listening_cpu(const char* path, int count, int seconds, int& dropped)
{
    FakeServer server;
    WebGateway web(server.port());
    if (!web.start() || !server.wait_audio_client()) {
        fprintf(stderr, "gateway: %s\n", web.failure().c_str());
        exit(1);
    }
    std::vector<std::unique_ptr<Listener>> listeners;
    for (int i = 0; i < count; ++i) listeners.push_back(std::make_unique<Listener>(web.port(), path));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<int16_t> block(block_frames * 2);
    // Music-like input: two tones and a little noise, so the encoder works.
    uint32_t noise = 1;
    double before = cpu_ms(web.pid());
    auto start = Clock::now();
    int blocks = seconds * 10;
    for (int b = 0; b < blocks; ++b) {
        for (int f = 0; f < block_frames; ++f) {
            double t = (b * block_frames + f) / 44100.0;
            noise = noise * 1664525u + 1013904223u;
            int16_t v = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * t) +
                                             3000 * std::sin(2 * M_PI * 660 * t) +
                                             static_cast<int>(noise >> 22) - 512);
            block[2 * f] = v;
            block[2 * f + 1] = static_cast<int16_t>(-v);
        }
        server.send_audio(block.data(), block_frames);
        // Five times real time keeps the run short and every queue short.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (b + 1)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double used = cpu_ms(web.pid()) - before;
    dropped = 0;
    for (auto& l : listeners) dropped += l->ended();
    return used / seconds;
}

void listening()
{
    const int seconds = 20;
    int dropped = 0;
    double base = listening_cpu("/listen.ogg", 0, seconds, dropped);
    printf("listening: the registration alone, no listener: %.2f ms CPU per second of audio\n", base);
    for (const char* path : {"/listen.ogg", "/listen.wav"}) {
        double one = 0;
        for (int n : {1, 10, 50}) {
            double cpu = listening_cpu(path, n, seconds, dropped);
            if (n == 1) one = cpu - base;
            printf("  %s, %2d listeners: %6.2f ms CPU per audio second (%.1f%% of a core in real time), "
                   "%.3f ms per listener beyond the registration; %d dropped\n",
                   path, n, cpu, cpu / 10.0, (cpu - base) / n, dropped);
            if (n == 50)
                printf("  %s: 50 listeners cost %.2f times one, %.3f of the first listener's cost each\n",
                       path, (cpu - base) / std::max(one, 0.001), (cpu - base) / 50 / std::max(one, 0.001));
        }
    }
}

}  // namespace

int main()
{
    event_latency();
    listening();
    return 0;
}
