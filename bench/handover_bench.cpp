// handover_bench: the gap (or overlap) between tracks, channel by channel,
// as each kind of null sink plays them (loaded with norewinds=1, and
// without, as PulseAudio loads its own), with the monitor recorded in
// blocks of 5, 20 and 100 ms.  Beside each row, MPD plays the same files on
// the same sink in the same run, when Debian's mpd and mpc are installed
// (the bench installs nothing).  Each track is a tone of its own in both
// channels; the last samples of a track and the first of the next are
// found exactly in the recording, so a gap > 0 and an overlap < 0 are
// counted in frames.
//
//   handover_bench [handovers]     (default 10)
//   handover_bench pause           the pause rows alone
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "harness/pulse_fixture.h"
#include "harness/server_root.h"
#include "harness/tones.h"
#include "server/message.h"
#include "sound/analysis.h"

using namespace mevra_test;

namespace {

constexpr size_t rate = 44100;
constexpr size_t key = 32;  // samples of a channel that name a track's edge

using Track = std::vector<int16_t>;  // interleaved stereo

// A tone in both channels, loud at both edges, with one full-scale sample
// so that the server plays it at scale 1.0.
Track tone(double freq, size_t frames)
{
    Track s(2 * frames);
    for (size_t f = 0; f < frames; ++f) {
        auto v = static_cast<int16_t>(8000 * std::sin(0.3 + 2 * M_PI * freq * static_cast<double>(f) / rate));
        if (std::abs(v) <= 150) v = v < 0 ? -151 : 151;
        s[2 * f] = s[2 * f + 1] = v;
    }
    s[frames] = s[frames + 1] = 32100;
    return s;
}

std::vector<int16_t> channel(const Track& t, int ch, double factor = 1.0)
{
    std::vector<int16_t> c(t.size() / 2);
    for (size_t f = 0; f < c.size(); ++f) c[f] = static_cast<int16_t>(static_cast<int32_t>(t[2 * f + ch] * factor));
    return c;
}

size_t find_at(const std::vector<int16_t>& hay, const std::vector<int16_t>& needle, size_t from)
{
    auto at = std::search(hay.begin() + static_cast<long>(std::min(from, hay.size())), hay.end(), needle.begin(), needle.end());
    return at == hay.end() ? std::string::npos : static_cast<size_t>(at - hay.begin());
}

// The gap in frames at each handover of the parts as played in channel ch
// (factor: what the player does to that channel); NAN where an edge is not
// found as it was sent.  A tone repeats itself, so each edge is looked for
// where it can be: the next track's first samples after the middle of this
// one, this one's last samples the last time they sound before those.
std::vector<double> gaps(const std::vector<int16_t>& rec, const std::vector<Track>& parts, int ch, double factor)
{
    std::vector<int16_t> heard = channel(rec, ch);
    std::vector<double> out;
    std::vector<int16_t> first = channel(parts[0], ch, factor);
    // Found by a stretch half a second in: a sink that rewinds can cost the
    // recording of its monitor the beginning of a stream after silence.
    size_t in = first.size() / 2;
    size_t at = find_at(heard, std::vector<int16_t>(first.begin() + static_cast<long>(in), first.begin() + static_cast<long>(in + key)), 0);
    if (at != std::string::npos) at = at >= in ? at - in : 0;
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
        std::vector<int16_t> a = channel(parts[k], ch, factor), b = channel(parts[k + 1], ch, factor);
        std::vector<int16_t> tail(a.end() - key, a.end()), head(b.begin(), b.begin() + key);
        if (at == std::string::npos) {
            out.push_back(NAN);
            continue;
        }
        size_t next = find_at(heard, head, at + a.size() / 2);
        size_t end = std::string::npos;
        for (size_t e = find_at(heard, tail, at); e != std::string::npos && (next == std::string::npos || e < next + key);
             e = find_at(heard, tail, e + 1))
            end = e;
        if (end == std::string::npos || next == std::string::npos || next > end + 2 * rate)
            out.push_back(NAN);
        else
            out.push_back(static_cast<double>(next) - static_cast<double>(end + key));
        at = next;
    }
    return out;
}

struct Row {
    std::vector<double> left, right;
};

// What the server plays of each track: its first audible frame through its
// last.
Track played_part(const std::string& path, const Track& t)
{
    int fd = open(path.c_str(), O_RDONLY);
    TrackAnalysis a = analyse_track(fd);
    close(fd);
    size_t first = static_cast<size_t>(a.start - 48) / 2, last = static_cast<size_t>(a.end - 44) / 4 * 2 + 2;
    return Track(t.begin() + static_cast<long>(first), t.begin() + static_cast<long>(last));
}

Row run_mevra(const std::vector<Track>& tracks, int recorder_ms)
{
    ServerRoot server;
    std::string album = tone_album("Bench", "Handovers", static_cast<int>(tracks.size()));
    for (size_t at; (at = album.find(" - 00000000 1 ")) != std::string::npos;) album[at + 1] = 'N';
    server.write_file("Data/cd0001", album);
    std::string queue;
    std::vector<Track> parts;
    for (size_t t = 0; t < tracks.size(); ++t) {
        char name[32], line[128];
        snprintf(name, sizeof name, "Media/0001_%02zu.wav", t + 1);
        server.write_file(name, wav_file(tracks[t]));
        parts.push_back(played_part(server.path(name), tracks[t]));
        snprintf(line, sizeof line, "00000000 0001/%02zu Bench - Tone [00:01]\n", t + 1);
        queue += line;
    }
    server.write_file("PlayLists/current.lst", queue);
    if (!server.start()) {
        fprintf(stderr, "server did not start: %s\n", server.failure().c_str());
        exit(1);
    }
    MonitorRecorder rec;
    if (!rec.start(server.path("rec.raw"), recorder_ms)) exit(1);
    Client c = server.client();
    c.send(GO, 0, 0, 0);
    for (size_t t = 0; t < tracks.size(); ++t)
        if (!c.wait_for(PLIST_NOW, 30000)) break;
    // The last one's end moves it into the history.
    for (auto m = c.read(30000); m && !(m->code == PLIST_UPDATE && m->text.find("0001/") == std::string::npos);
         m = c.read(30000)) {
    }
    auto samples = rec.stop_after(2 * rate);
    // Widened (near-mono): the left channel is delayed, the right at 0.6.
    return Row{gaps(samples, parts, 0, 1.0), gaps(samples, parts, 1, 0.6)};
}

bool have_mpd() { return system("command -v mpd >/dev/null 2>&1 && command -v mpc >/dev/null 2>&1") == 0; }

Row run_mpd(const std::vector<Track>& tracks, const char* sink, int recorder_ms)
{
    char tmpl[] = "/tmp/mevra-mpd-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string music = dir + "/music";
    mkdir(music.c_str(), 0755);
    for (size_t t = 0; t < tracks.size(); ++t) {
        char name[64];
        snprintf(name, sizeof name, "/t%02zu.wav", t + 1);
        std::string w = wav_file(tracks[t]);
        FILE* f = fopen((music + name).c_str(), "wb");
        fwrite(w.data(), 1, w.size(), f);
        fclose(f);
    }
    PortLease port;
    std::string conf = dir + "/mpd.conf";
    FILE* f = fopen(conf.c_str(), "w");
    fprintf(f,
            "music_directory \"%s\"\ndb_file \"%s/db\"\npid_file \"%s/pid\"\nstate_file \"%s/state\"\n"
            "bind_to_address \"127.0.0.1\"\nport \"%d\"\nauto_update \"no\"\n"
            "audio_output {\n type \"pulse\"\n name \"bench\"\n server \"%s\"\n sink \"%s\"\n"
            " mixer_type \"none\"\n}\n",
            music.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), port.port(), getenv("PULSE_SERVER"), sink);
    fclose(f);
    std::string mpc = "mpc -q -p " + std::to_string(port.port()) + " ";
    MonitorRecorder rec;
    Row row;
    if (system(("mpd " + conf + " 2>/dev/null").c_str()) == 0 && rec.start(dir + "/rec.raw", recorder_ms) &&
        system((mpc + "update --wait && " + mpc + "add / && " + mpc + "play").c_str()) == 0) {
        // Until the playlist has played through.
        for (int i = 0; i < 600; ++i) {
            usleep(100000);
            if (system(("mpc -p " + std::to_string(port.port()) + " status | grep -q '^\\[playing\\]'").c_str()) != 0) break;
        }
        auto samples = rec.stop_after(rate);
        row = Row{gaps(samples, tracks, 0, 1.0), gaps(samples, tracks, 1, 1.0)};
    } else {
        rec.stop();
        fprintf(stderr, "mpd did not play\n");
    }
    if (system(("mpd --kill " + conf + " 2>/dev/null").c_str()) != 0) fprintf(stderr, "mpd --kill failed\n");
    if (system(("rm -rf " + dir).c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
    return row;
}

std::string summary(const std::vector<double>& g)
{
    std::vector<double> found;
    int lost = 0;
    for (double v : g) {
        if (std::isnan(v))
            ++lost;
        else
            found.push_back(v);
    }
    if (found.empty()) return "no edge found";
    std::vector<double> sorted = found;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted[sorted.size() / 2];
    double worst = std::max(std::abs(sorted.front()), std::abs(sorted.back()));
    char text[96];
    snprintf(text, sizeof text, "median %7.1f  worst |%6.0f| frames%s  each:", median, worst,
             lost ? (" (" + std::to_string(lost) + " edges not found)").c_str() : "");
    std::string all = text;
    for (double v : g) all += std::isnan(v) ? " ?" : " " + std::to_string(static_cast<long>(v));
    return all;
}

// The recording as it is now, and its length in frames.
std::vector<int16_t> read_recording(const std::string& path)
{
    std::vector<int16_t> data;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        int16_t buf[8192];
        for (size_t n; (n = fread(buf, 2, 8192, f)) > 0;) data.insert(data.end(), buf, buf + n);
        fclose(f);
    }
    return data;
}

// Music heard after a pause was asked for at frame paused of the recording,
// and silence after the resume asked for at frame resumed, in ms.
struct PauseFigures {
    double after_pause, after_resume;
};

PauseFigures pause_figures(const std::vector<int16_t>& rec, size_t paused, size_t resumed)
{
    auto silent = [&](size_t f) { return rec[2 * f] == 0 && rec[2 * f + 1] == 0; };
    size_t frames = rec.size() / 2, f = paused;
    while (f < frames && !silent(f)) ++f;
    size_t g = std::max(resumed, f);
    while (g < frames && silent(g)) ++g;
    return PauseFigures{(static_cast<double>(f) - static_cast<double>(paused)) / 44.1,
                        (static_cast<double>(g) - static_cast<double>(resumed)) / 44.1};
}

// Plays a long tone, pauses it a second in, resumes it a second later;
// pause and resume are the two requests.
template <typename Pause, typename Resume>
PauseFigures measure_pause(MonitorRecorder& rec, const std::string& path, Pause pause, Resume resume)
{
    usleep(1500000);
    size_t paused = read_recording(path).size() / 2;
    pause();
    usleep(1000000);
    size_t resumed = read_recording(path).size() / 2;
    resume();
    usleep(1000000);
    return pause_figures(rec.stop(), paused, resumed);
}

PauseFigures mevra_pause()
{
    ServerRoot server;
    Track t = tone(443.3, 6 * rate);
    server.write_file("Data/cd0001", tone_album("Bench", "Pause", 1, 6));
    server.write_file("Media/0001_01.wav", wav_file(t));
    server.write_file("PlayLists/current.lst", "00000000 0001/01 Bench - Tone [00:06]\n");
    if (!server.start()) exit(1);
    MonitorRecorder rec;
    if (!rec.start(server.path("rec.raw"), 5)) exit(1);
    Client c = server.client();
    c.send(GO, 0, 0, 0);
    c.wait_for(PLIST_NOW, 10000);
    return measure_pause(rec, server.path("rec.raw"), [&] { c.send(PAUSE, 0, 0, 0); },
                         [&] { c.send(PAUSE, 0, 0, 0); });
}

PauseFigures mpd_pause(const char* sink)
{
    char tmpl[] = "/tmp/mevra-mpd-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string music = dir + "/music";
    mkdir(music.c_str(), 0755);
    std::string w = wav_file(tone(443.3, 6 * rate));
    FILE* f = fopen((music + "/t.wav").c_str(), "wb");
    fwrite(w.data(), 1, w.size(), f);
    fclose(f);
    PortLease port;
    std::string conf = dir + "/mpd.conf";
    f = fopen(conf.c_str(), "w");
    fprintf(f,
            "music_directory \"%s\"\ndb_file \"%s/db\"\npid_file \"%s/pid\"\nstate_file \"%s/state\"\n"
            "bind_to_address \"127.0.0.1\"\nport \"%d\"\nauto_update \"no\"\n"
            "audio_output {\n type \"pulse\"\n name \"bench\"\n server \"%s\"\n sink \"%s\"\n"
            " mixer_type \"none\"\n}\n",
            music.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), port.port(), getenv("PULSE_SERVER"), sink);
    fclose(f);
    std::string mpc = "mpc -q -p " + std::to_string(port.port()) + " ";
    MonitorRecorder rec;
    PauseFigures p{NAN, NAN};
    if (system(("mpd " + conf + " 2>/dev/null").c_str()) == 0 && rec.start(dir + "/rec.raw", 5) &&
        system((mpc + "update --wait && " + mpc + "add / && " + mpc + "play").c_str()) == 0) {
        p = measure_pause(rec, dir + "/rec.raw", [&] { (void)!system((mpc + "pause").c_str()); },
                          [&] { (void)!system((mpc + "play").c_str()); });
    }
    if (system(("mpd --kill " + conf + " 2>/dev/null").c_str()) != 0) fprintf(stderr, "mpd --kill failed\n");
    if (system(("rm -rf " + dir).c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
    return p;
}

// CPU seconds of a program and the children it waited for.
double program_cpu(const std::string& command)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    rusage r{};
    int status;
    wait4(pid, &status, 0, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
    bool pause_only = argc > 1 && std::string(argv[1]) == "pause";
    int handovers = argc > 1 && !pause_only ? atoi(argv[1]) : 10;
    PulseServer pulse;
    if (!pulse.start()) {
        fprintf(stderr, "cannot start a sound server\n");
        return 1;
    }
    std::vector<Track> tracks;
    for (int t = 0; t <= handovers; ++t) tracks.push_back(tone(431.77 + 97.13 * t, rate + 997 * t));
    bool mpd = have_mpd();
    printf("handover of %d tracks, gap > 0, overlap < 0, in frames (1 frame = 22.7 us)%s\n", handovers + 1,
           mpd ? "" : "\nMPD: mpd or mpc is not installed (Debian: apt-get install mpd mpc); its rows are left out");
    for (const char* sink : {PulseServer::norewinds_sink, PulseServer::rewinds_sink}) {
        if (pause_only) break;
        PulseServer::use_sink(sink);
        for (int ms : {5, 20, 100}) {
            Row ours = run_mevra(tracks, ms);
            printf("%-14s recorder %3d ms  mevra left  %s\n", sink, ms, summary(ours.left).c_str());
            printf("%-14s recorder %3d ms  mevra right %s\n", sink, ms, summary(ours.right).c_str());
            if (!mpd) continue;
            Row theirs = run_mpd(tracks, sink, ms);
            printf("%-14s recorder %3d ms  MPD   left  %s\n", sink, ms, summary(theirs.left).c_str());
            printf("%-14s recorder %3d ms  MPD   right %s\n", sink, ms, summary(theirs.right).c_str());
            fflush(stdout);
        }
    }
    // The engine's CPU per second of audio, its player and its output
    // together, beside paplay on the same file and sink.
    if (!pause_only) {
        PulseServer::use_sink(PulseServer::norewinds_sink);
        char tmpl[] = "/tmp/mevra-cpu-XXXXXX";
        std::string dir = mkdtemp(tmpl);
        std::string w = wav_file(tone(443.3, 20 * rate));
        FILE* f = fopen((dir + "/0001_01.wav").c_str(), "wb");
        fwrite(w.data(), 1, w.size(), f);
        fclose(f);
        std::string file = dir + "/0001_01.wav";
        double ours = program_cpu("cd " + dir + " && " MEVRA_BUILD_DIR "/mevra-play " + file + " >/dev/null");
        double theirs = program_cpu("paplay " + file);
        printf("\nCPU per second of audio: mevra-play (player and output) %.5f s, paplay %.5f s, ratio %.2f\n",
               ours / 20, theirs / 20, ours / theirs);
        if (system(("rm -rf " + dir).c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
    printf("\npause, recorder 5 ms: music heard after the request, silence after the resume\n"
           "(the recorder's own latency is in both; MPD's include starting mpc)\n");
    for (const char* sink : {PulseServer::norewinds_sink, PulseServer::rewinds_sink}) {
        PulseServer::use_sink(sink);
        PauseFigures ours = mevra_pause();
        printf("%-14s mevra PAUSE      %6.1f ms   resume %6.1f ms\n", sink, ours.after_pause, ours.after_resume);
        if (!mpd) continue;
        PauseFigures theirs = mpd_pause(sink);
        printf("%-14s mpc pause/play   %6.1f ms   resume %6.1f ms\n", sink, theirs.after_pause, theirs.after_resume);
        fflush(stdout);
    }
    return 0;
}
