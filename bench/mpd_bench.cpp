// mevra-mpd beside a real MPD (Debian's mpd, when it is installed) holding
// the same catalogue, 3000 albums of 15 tracks, measured in the same run:
// the round trip of mpc status, mpc search any X, mpc list album and mpc
// playlist (a queue of 45 songs) through the gateway against MPD's own.
// The target is at most 1.5 times MPD's time for each.  Nothing is
// installed: without mpd the gateway's times are shown alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <memory>
#include <vector>

#include "harness/server_root.h"
#include "mpd/mpd_fixture.h"

using namespace mevra_test;
using Clock = std::chrono::steady_clock;

namespace {

// ALBUMS has to stay a multiple of ten: write_mpd_database writes albums in blocks of ten per
// artist, while write_mevra_catalogue counts them singly. With 3005 the two catalogues would no
// longer match. main also queues albums 1, 1500 and 3000 by number.
constexpr int ALBUMS = 3000, TRACKS = 15, RUNS = 30;

// Ten albums in a row share an artist: 1 to 10 give "Artist 001", 11 gives "Artist 002", 3000
// gives "Artist 300".
std::string artist_of(int album) { char b[32]; snprintf(b, sizeof b, "Artist %03d", (album - 1) / 10 + 1); return b; }
std::string album_of(int album) { char b[32]; snprintf(b, sizeof b, "Album %04d", album); return b; }
// The album's four padded digits decide what the benchmark's search finds: "song 07 of 12" fits
// "Song 07 of 1200" to "Song 07 of 1299", one song in each of a hundred albums, and not album 12,
// whose title ends in "0012".
std::string title_of(int album, int track) { char b[48]; snprintf(b, sizeof b, "Song %02d of %04d", track, album); return b; }

void write_mevra_catalogue(ServerRoot& root)
{
    for (int a = 1; a <= ALBUMS; ++a) {
        // The album's 50:00 is the sum of its tracks, 15 times 03:20. The same 200 seconds stand
        // as each song's Time in MPD's database.
        std::string text = artist_of(a) + "\n" + album_of(a) + "\n50:00 - 00000000 0 00000000 0\n";
        for (int t = 1; t <= TRACKS; ++t) text += artist_of(a) + "\n" + title_of(a, t) + "\n03:20 - 00000000 1 00000000 0\n";
        char name[32];
        snprintf(name, sizeof name, "Data/cd%04d", a);
        root.write_file(name, text);
    }
}

// MPD's own database file, with the same folders and songs the gateway
// shows; its tag list is the one MPD keeps when configured with none.
void write_mpd_database(const std::string& path)
{
    // Closed, and so fully written, when the function returns; start_mpd counts on that, as it
    // starts MPD afterwards.
    std::ofstream db(path);
    db << "info_begin\nformat: 2\nmpd_version: 0.23.12\nfs_charset: UTF-8\n";
    for (const char* tag : {"Artist", "ArtistSort", "Album", "AlbumSort", "AlbumArtist", "AlbumArtistSort", "Title",
                            "Track", "Name", "Genre", "Date", "OriginalDate", "Composer", "ComposerSort", "Performer",
                            "Conductor", "Work", "Movement", "MovementNumber", "Ensemble", "Location", "Grouping",
                            "Disc", "Label", "MUSICBRAINZ_ARTISTID", "MUSICBRAINZ_ALBUMID", "MUSICBRAINZ_ALBUMARTISTID",
                            "MUSICBRAINZ_TRACKID", "MUSICBRAINZ_RELEASETRACKID", "MUSICBRAINZ_WORKID"})
        db << "tag: " << tag << "\n";
    db << "info_end\n";
    // One folder per artist, stepping as artist_of does: first = 11 opens "Artist 002" and holds
    // albums 11 to 20.
    for (int first = 1; first <= ALBUMS; first += 10) {
        std::string artist = artist_of(first);
        db << "directory: " << artist << "\nmtime: 0\nbegin: " << artist << "\n";
        for (int a = first; a < first + 10; ++a) {
            // The directory line has the folder's own name, but begin and end carry the path from
            // the music directory, so the end line below must repeat this one's path exactly.
            db << "directory: " << album_of(a) << "\nmtime: 0\nbegin: " << artist << "/" << album_of(a) << "\n";
            for (int t = 1; t <= TRACKS; ++t) {
                char file[64];
                snprintf(file, sizeof file, "%02d %s.wav", t, title_of(a, t).c_str());
                db << "song_begin: " << file << "\nTime: 200.000\nArtist: " << artist << "\nAlbumArtist: " << artist
                   << "\nAlbum: " << album_of(a) << "\nTitle: " << title_of(a, t) << "\nTrack: " << t
                   << "\nmtime: 0\nsong_end\n";
            }
            db << "end: " << artist << "/" << album_of(a) << "\n";
        }
        db << "end: " << artist << "\n";
    }
}

// args is taken by value, so the words put in front never reach the caller's list, which main uses
// again for every run.
ProgramRun mpc(int port, std::vector<std::string> args)
{
    args.insert(args.begin(), {"mpc", "--host", "127.0.0.1", "--port", std::to_string(port)});
    return run_program(args, 60000);
}

// Sorts its own copy, leaving the caller's times in order. v must not be empty; for an even count
// it takes the upper of the middle two, the 16th smallest of 30.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Owns the MPD process and its temporary directory, and clears up both on every return from main,
// also when start_mpd gave up half way.
struct Mpd {
    pid_t pid = 0;
    std::string dir;
    ~Mpd()
    {
        // Zero means never started and -1 a failed fork; kill would take either as a whole group
        // of processes, not one child.
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Waits for MPD to be gone before the directory it writes its log to is removed.
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) run_program({"rm", "-rf", dir});
    }
};

// Returns true only once MPD answers with the full catalogue. On failure mpd keeps what was set
// up, so main can still read the log.
bool start_mpd(Mpd& mpd, int port)
{
    // A writable array, because mkdtemp puts the final name over the X's.
    char dir[] = "/tmp/mevra-mpd-bench-XXXXXX";
    if (!mkdtemp(dir)) return false;
    mpd.dir = dir;
    run_program({"mkdir", "-p", mpd.dir + "/music"});
    write_mpd_database(mpd.dir + "/db");
    std::ofstream conf(mpd.dir + "/mpd.conf");
    // The music directory stays empty, as the songs exist only in the database; with auto_update
    // off MPD does not rescan it and drop them.
    conf << "music_directory \"" << mpd.dir << "/music\"\ndb_file \"" << mpd.dir << "/db\"\nlog_file \"" << mpd.dir
         << "/log\"\nbind_to_address \"127.0.0.1\"\nport \"" << port
         << "\"\nauto_update \"no\"\nzeroconf_enabled \"no\"\naudio_output {\n type \"null\"\n name \"null\"\n}\n";
    // MPD reads this file while the function is still polling, so it must be flushed now and not
    // at the return.
    conf.close();
    // Text still buffered would be copied into the child and printed a second time when freopen
    // flushes it there.
    fflush(stdout);
    mpd.pid = fork();
    if (mpd.pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        // --no-daemon keeps MPD in the forked process, so mpd.pid stays the one to signal and wait
        // for.
        execlp("mpd", "mpd", "--no-daemon", (mpd.dir + "/mpd.conf").c_str(), nullptr);
        _exit(127);
    }
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        ProgramRun r = mpc(port, {"stats"});
        size_t at = r.out.find("Songs:");
        // An answer alone is not enough: if MPD did not take the database it would report fewer
        // than 45000 songs, and the timings would compare unequal catalogues.
        if (r.status == 0 && at != std::string::npos && atol(r.out.c_str() + at + 6) == ALBUMS * TRACKS) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

int main()
{
    if (!have_program("mpc")) {
        printf("mpc is not installed (Debian's package mpc): nothing to measure with\n");
        return 0;
    }
    bool have_mpd = have_program("mpd");
    if (!have_mpd) printf("mpd is not installed (Debian's package mpd): the gateway's times are shown alone\n");

    ServerRoot root;
    write_mevra_catalogue(root);
    if (!root.start()) {
        fprintf(stderr, "server: %s\n", root.failure().c_str());
        return 1;
    }
    auto t0 = Clock::now();
    MpdGateway gateway(root.port());
    if (!gateway.start(ALBUMS * TRACKS)) {
        fprintf(stderr, "gateway: %s\n", gateway.failure().c_str());
        return 1;
    }
    printf("gateway ready with %d songs in %.0f ms\n", ALBUMS * TRACKS,
           std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

    // Declared before mpd and so destroyed after it: the lease outlasts the process using the
    // port.
    PortLease mpd_port;
    Mpd mpd;
    if (have_mpd && !start_mpd(mpd, mpd_port.port())) {
        std::ifstream log(mpd.dir + "/log");
        std::string line;
        fprintf(stderr, "mpd did not come up with the catalogue: %s; its log:\n", mpc(mpd_port.port(), {"stats"}).out.c_str());
        while (std::getline(log, line)) fprintf(stderr, "  %s\n", line.c_str());
        return 1;
    }
    // The gateway is always index 0 and MPD, if present, index 1; times, outputs and conns below
    // follow this order.
    std::vector<int> ports = {gateway.port()};
    if (have_mpd) ports.push_back(mpd_port.port());
    for (int port : ports)
        for (int a : {1, 1500, 3000})
            mpc(port, {"add", artist_of(a) + "/" + album_of(a)});

    const struct {
        const char* what;
        std::vector<std::string> args;
    } commands[] = {
        {"mpc status", {"status"}},
        {"mpc search any X", {"search", "any", "song 07 of 12"}},
        {"mpc list album", {"list", "album"}},
        {"mpc playlist", {"playlist"}},
    };
    printf("%-18s %12s %12s %8s  (median of %d runs, ms)\n", "", "mevra-mpd", have_mpd ? "mpd" : "", have_mpd ? "ratio" : "", RUNS);
    bool all_within = true;
    for (const auto& c : commands) {
        std::vector<double> times[2];
        std::string outputs[2];
        // Both servers are timed within each run, so a busy spell of the machine falls on both.
        // Each time includes starting mpc.
        for (int run = 0; run < RUNS; ++run)
            for (size_t i = 0; i < ports.size(); ++i) {
                auto start = Clock::now();
                ProgramRun r = mpc(ports[i], c.args);
                times[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                if (run == 0) outputs[i] = r.out;
            }
        double g = median(times[0]);
        if (!have_mpd) {
            printf("%-18s %12.2f\n", c.what, g);
            continue;
        }
        double m = median(times[1]);
        bool same = outputs[0] == outputs[1];
        // Only this table counts for the verdict; neither the single-connection figures nor the
        // exit status depends on it.
        all_within = all_within && g <= 1.5 * m;
        printf("%-18s %12.2f %12.2f %8.2f  %s\n", c.what, g, m, g / m,
               same ? "same output" : c.args[0] == "status" ? "(Mevra's modes: consume on)" : "OUTPUTS DIFFER");
        if (!same && c.args[0] != "status")
            printf("  mevra-mpd: %zu bytes, mpd: %zu bytes\n", outputs[0].size(), outputs[1].size());
    }
    if (have_mpd) printf("%s\n", all_within ? "every ratio is within the target of 1.5" : "a ratio is above the target of 1.5");

    // The same commands on one open connection: what the gateway itself
    // costs, without starting mpc each time.
    printf("\n%-28s %12s %12s %8s  (median of %d on one connection, ms)\n", "", "mevra-mpd", have_mpd ? "mpd" : "",
           have_mpd ? "ratio" : "", RUNS * 10);
    // Raw protocol lines, so the search text needs its own quotes, which mpc's separate arguments
    // did not.
    const char* lines[] = {"status", "search any \"song 07 of 12\"", "list album", "playlistinfo"};
    std::vector<std::unique_ptr<MpdClient>> conns;
    for (int port : ports) {
        conns.push_back(std::make_unique<MpdClient>());
        conns.back()->connect(port);
    }
    for (const char* line : lines) {
        std::vector<double> times[2];
        for (int run = 0; run < RUNS * 10; ++run)
            for (size_t i = 0; i < conns.size(); ++i) {
                auto start = Clock::now();
                conns[i]->command(line);
                times[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        if (have_mpd)
            printf("%-28s %12.3f %12.3f %8.2f\n", line, median(times[0]), median(times[1]),
                   median(times[0]) / median(times[1]));
        else
            printf("%-28s %12.3f\n", line, median(times[0]));
    }
    return 0;
}
