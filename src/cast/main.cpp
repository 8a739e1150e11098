// mevra-cast: what a Mevra server plays, fed to the engines built to carry
// it further: a Snapcast server (every room of the house in step) and an
// Icecast server (listeners anywhere).  A client of the server like any
// other, started from a settings file; the same program is the control
// script snapserver starts for the stream's titles and transport.
#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include "cast/feed.h"
#include "cast/icecast_output.h"
#include "cast/settings.h"
#include "cast/snapcast_control.h"
#include "cast/snapcast_output.h"

// Read by LeakSanitizer in sanitized builds.  libshout 2.4.6 leaks the
// shout_t it cannot free (see icecast_output.cpp) and the data it had
// queued on a connection that is lost; nothing of ours can free them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libshout.so\n"; }
// ... without a summary of them, which the sanitized test run counts as a report.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

namespace {

std::atomic<bool> stop_requested{false};
void on_stop(int) { stop_requested = true; }

}  // namespace

int main(int argc, char** argv)
{
    std::string config;
    bool control = false;
    std::string snap_stream;
    int snap_port = 0;
    std::string snap_host;
    CLI::App app{"mevra-cast: the Mevra jukebox fed to Snapcast and Icecast"};
    app.set_version_flag("--version", std::string("mevra-cast ") + MEVRA_VERSION + " (Mevra Server V5.00)");
    app.add_option("--config", config, "the settings file (default $MEVRA_CAST_CONFIG, else /etc/mevra/cast.cfg)");
    app.add_flag("--snapcast-control", control, "run as the control script of a Snapcast stream");
    // What snapserver gives its control script; their presence alone makes
    // this run one, since snapserver 0.26 passes nothing else.
    app.add_option("--stream", snap_stream, "(from snapserver) the stream's id");
    app.add_option("--snapcast-port", snap_port, "(from snapserver) its JSON-RPC port");
    app.add_option("--snapcast-host", snap_host, "(from snapserver) its host");
    app.allow_extras();
    CLI11_PARSE(app, argc, argv);
    control = control || !snap_stream.empty();

    if (config.empty()) config = default_settings_path();
    CastSettings settings;
    std::string error;
    if (!read_settings(config, settings, error, control ? SettingsFor::snapcast_control : SettingsFor::feed)) {
        fprintf(stderr, "mevra-cast: %s\n", error.c_str());
        return 2;
    }

    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (control) return run_snapcast_control(settings, stop_requested);

    std::vector<std::unique_ptr<Output>> outputs;
    if (settings.snapcast()) outputs.push_back(std::make_unique<SnapcastOutput>(settings));
    if (settings.icecast.set()) outputs.push_back(std::make_unique<IcecastOutput>(settings));
    if (outputs.empty()) {
        fprintf(stderr, "mevra-cast: %s names no SNAPCAST_TCP, SNAPCAST_PIPE or ICECAST to feed\n", config.c_str());
        return 2;
    }
    std::vector<Output*> plain;
    for (auto& o : outputs) {
        // Every output thread leaves the stop signals to the main thread.
        sigset_t signals, old;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals, &old);
        o->start();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        plain.push_back(o.get());
    }
    fprintf(stderr, "mevra-cast: feeding %zu output%s from the server at %s\n", outputs.size(),
            outputs.size() == 1 ? "" : "s", settings.server.text().c_str());
    Feed feed(settings, plain);
    feed.run(stop_requested);
    bool all_ended = true;
    for (auto& o : outputs) all_ended = o->stop(2000) && all_ended;
    // A thread stuck in a write to a server that stopped reading cannot be
    // joined; the process ends without it.
    if (!all_ended) _exit(0);
    fprintf(stderr, "mevra-cast: stopped\n");
    return 0;
}
