// mevra-mpd: every MPD client becomes a Mevra client.  A client of a Mevra
// server that speaks the MPD protocol to mpc, ncmpcpp, Cantata and the
// rest, with the catalogue mirrored in memory.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>

#include "mpd/gateway.h"

#ifndef MEVRA_VERSION
#define MEVRA_VERSION "5.0"  // the build names it
#endif

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv)
{
    GatewayOptions options;
    std::string listen = "127.0.0.1:6600", server = "127.0.0.1:7700";
    CLI::App app{"mevra-mpd: the Mevra jukebox for MPD clients"};
    app.set_version_flag("--version", std::string("mevra-mpd ") + MEVRA_VERSION + " (Mevra Server V5.00)");
    app.add_option("--listen", listen, "ADDR:PORT to serve MPD clients on")->capture_default_str();
    app.add_option("--server", server, "HOST:PORT of the Mevra server")->capture_default_str();
    app.add_option("--max-clients", options.max_clients, "MPD clients at once")
        ->capture_default_str()->check(CLI::Range(1, 1000));
    app.add_option("--stall-timeout", options.limits.stall_ms,
                   "milliseconds a client may leave its answers unread before it is dropped")
        ->capture_default_str()->check(CLI::Range(100, 3600000));
    CLI11_PARSE(app, argc, argv);

    if (!parse_address(listen, options.listen_host, options.listen_port)) {
        fprintf(stderr, "mevra-mpd: --listen takes ADDR:PORT, not \"%s\"\n", listen.c_str());
        return 2;
    }
    if (!parse_address(server, options.server_host, options.server_port)) {
        fprintf(stderr, "mevra-mpd: --server takes HOST:PORT, not \"%s\"\n", server.c_str());
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop;  // no SA_RESTART: the poll returns
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Gateway gateway(options);
    std::string error;
    if (!gateway.bind(error)) {
        fprintf(stderr, "mevra-mpd: %s\n", error.c_str());
        return 1;
    }
    printf("mevra-mpd: serving MPD clients on %s for the server at %s\n", listen.c_str(), server.c_str());
    fflush(stdout);
    gateway.run(stop_requested);
    return 0;
}
