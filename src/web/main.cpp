// mevra-web: the jukebox in a browser.  A client of a Mevra server that
// serves a page, a JSON API, the server's broadcasts as Server-Sent Events
// and what the server plays as an Ogg Opus or WAV stream.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "web/gateway.h"

// Refused option values end with 2 and an address that cannot be bound with 1. The options are
// complete before the Gateway is built, since it takes a copy of them.
int main(int argc, char** argv)
{
    GatewayOptions options;
    // These texts are the defaults that count: parse_address later writes their parts over the
    // hosts and ports in GatewayOptions.
    std::string listen = "127.0.0.1:7780", server = "127.0.0.1:7700";
    CLI::App app{"mevra-web: the Mevra jukebox in a browser"};
    app.footer("Configuration: none; everything is on the command line (the packaged service\n"
               "takes --listen from MEVRA_WEB_LISTEN in /etc/default/mevra-web).");
    app.set_version_flag("--version", std::string("mevra-web ") + MEVRA_VERSION + " (Mevra Server V5.00)");
    app.add_option("--listen", listen,
                   "ADDR:PORT to serve the page on (0.0.0.0:7780 opens it to the local network)")
        ->capture_default_str();
    app.add_option("--server", server, "HOST:PORT of the Mevra server")->capture_default_str();
    app.add_option("--pages", options.page_dir, "the page folder (default: web/ beside this program)");
    app.add_option("--max-listeners", options.max_listeners, "listening streams at once")
        ->capture_default_str()->check(CLI::Range(1, 1000));
    app.add_option("--max-behind", options.listener_behind_ms,
                   "milliseconds of audio a listener may fall behind before it is dropped")
        ->capture_default_str()->check(CLI::Range(500, 60000));
    std::string pin_file;
    app.add_option("--pin", options.pin, "a PIN the page asks once; without it nothing but the page is served");
    app.add_option("--pin-file", pin_file, "the PIN, from the first line of this file (kept out of the process list)");
    app.add_flag("--party", options.party,
                 "party mode: anyone on the page may search and add to the queue; the rest needs the PIN");
    app.add_option("--host", options.hosts,
                   "a further name the page is opened by (this machine's name and addresses are known)");
    app.add_option("--max-per-address", options.max_per_address, "connections one address may hold at once")
        ->capture_default_str()->check(CLI::Range(4, 1000));
    CLI11_PARSE(app, argc, argv);

    // The file wins over --pin, because getline writes into the same option. A file with no line
    // at all fails like one that cannot be opened.
    if (!pin_file.empty()) {
        std::ifstream in(pin_file);
        if (!in || !std::getline(in, options.pin)) {
            fprintf(stderr, "mevra-web: cannot read the PIN from %s\n", pin_file.c_str());
            return 2;
        }
    }
    std::string reason;
    // An empty PIN means that none is set, so it is not put to valid_pin.
    if (!options.pin.empty() && !valid_pin(options.pin, reason)) {
        fprintf(stderr, "mevra-web: %s\n", reason.c_str());
        return 2;
    }
    if (options.party && options.pin.empty()) {
        fprintf(stderr, "mevra-web: --party needs a PIN (--pin or --pin-file): guests are told apart by it\n");
        return 2;
    }

    if (!parse_address(listen, options.listen_host, options.listen_port)) {
        fprintf(stderr, "mevra-web: --listen takes ADDR:PORT, not \"%s\"\n", listen.c_str());
        return 2;
    }
    if (!parse_address(server, options.server_host, options.server_port)) {
        fprintf(stderr, "mevra-web: --server takes HOST:PORT, not \"%s\"\n", server.c_str());
        return 2;
    }

    // Signals are taken by one thread that stops the gateway cleanly.
    sigset_t stop_signals;
    // The signals are blocked before the Gateway and its threads exist, because a new thread
    // inherits the mask. A thread that had them unblocked could receive one, and its default
    // action would end the process before sigwait saw it.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the client has closed then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    Gateway gateway(options);
    std::string error;
    // Done before the waiter is started: returning from main with a thread still joinable would
    // call std::terminate.
    if (!gateway.bind(error)) {
        fprintf(stderr, "mevra-web: %s\n", error.c_str());
        return 1;
    }
    printf("mevra-web: serving http://%s:%d/ for the server at %s:%d\n", options.listen_host.c_str(),
           options.listen_port, options.server_host.c_str(), options.server_port);
    // Output to a pipe or file is buffered, and the line would otherwise sit there while run()
    // blocks.
    fflush(stdout);
    // Uses gateway and stop_signals by reference, so it must be joined before main leaves their
    // scope.
    std::thread waiter([&] {
        int sig;
        sigwait(&stop_signals, &sig);
        gateway.stop();
    });
    gateway.run();
    // run() returns when the server stopped; wake the waiter if it still waits.
    pthread_kill(waiter.native_handle(), SIGTERM);
    // If the waiter had already taken its signal, the extra SIGTERM does no harm: it is blocked in
    // that thread and merely stays pending. The thread's handle remains valid until this join.
    waiter.join();
    return 0;
}
