// mevractl: the command-line client of a Mevra server.
#include <cstdio>
#include <iostream>

#include "mevractl/verbs.h"

CLI::App* Verbs::add(const std::string& name, const std::string& description,
                     const std::string& example, std::function<void()> run)
{
    return add_under(&app_, name, description, example, std::move(run));
}

// The action is kept in verbs_ instead of being given to CLI11 as a callback, so nothing runs
// during parsing; run_chosen starts it later. The parent owns the returned App, to which the
// caller adds the verb's options.
CLI::App* Verbs::add_under(CLI::App* parent, const std::string& name, const std::string& description,
                           const std::string& example, std::function<void()> run)
{
    CLI::App* sub = parent->add_subcommand(name, description);
    sub->footer("Example: " + example);
    verbs_.emplace_back(sub, std::move(run));
    return sub;
}

// Called without a filter, get_subcommands gives the subcommands that were parsed, so an empty
// result marks the last verb on the command line.
void Verbs::run_chosen() const
{
    // A verb under another is parsed with it; the one further down runs.
    for (const auto& [sub, run] : verbs_)
        if (sub->parsed() && sub->get_subcommands().empty()) return run();
}

namespace {

// The first word of the command line that is neither an option, nor an
// option's value, nor a verb: a mistyped verb.
std::string unknown_verb(CLI::App& app, int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // These options take their value as a separate word, which must be skipped too: in "-p
        // 7700 paly" the word found is "paly", not "7700". A new global option with a value
        // belongs in this list.
        if (a == "-H" || a == "--host" || a == "-p" || a == "--port" || a == "--root" || a == "--timeout") {
            ++i;
            continue;
        }
        if (a.empty() || a[0] == '-') continue;
        bool known = false;
        // The empty filter gives all the verbs, parsed or not.
        for (const CLI::App* sub : app.get_subcommands({})) known |= sub->get_name() == a;
        // The first plain word decides. If it is a known verb, the mistake lies elsewhere and
        // CLI11's own message is wanted.
        return known ? "" : a;
    }
    return "";
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"mevractl: drive a Mevra music server from the command line"};
    app.footer(
        "Exit status: 0 done, 1 refused by the server (or the job could not be done),\n"
        "2 usage, 3 no server.  'mevractl VERB --help' tells about each verb.\n"
        "Configuration: none of its own.  The server is -H and -p, else $MEVRA_HOST and\n"
        "$MEVRA_PORT, else 127.0.0.1:7700; --root DIR reads MASTER_SERVER and MASTER_PORT\n"
        "from DIR/mevra.cfg, and import writes into DIR/Media (DIR: --root, else $MEVRA).");
    app.set_version_flag("--version", std::string("mevractl ") + MEVRA_VERSION + " (Mevra Server V5.00)");
    app.require_subcommand(1);
    // Lets global options follow the verb, as in "mevractl status --json". Subcommands inherit
    // this when they are created, so it has to be set before the verbs are added.
    app.fallthrough();
    Context ctx;
    Settings& s = ctx.settings;
    app.add_option("-H,--host", s.host, "server host (default $MEVRA_HOST, else 127.0.0.1)");
    app.add_option("-p,--port", s.port, "server port (default $MEVRA_PORT, else 7700)")
        ->check(CLI::Range(1, 65535));
    app.add_option("--root", s.root, "a server's root directory: its address from its mevra.cfg");
    app.add_flag("--json", s.json, "print JSON for scripts");
    app.add_option("--timeout", s.timeout_ms, "milliseconds to wait for each answer (default 5000)")
        ->check(CLI::PositiveNumber);

    // The options above write into ctx.settings while parsing, so the verbs may read the settings
    // only when they run.
    Verbs verbs(app, ctx);
    add_playback_verbs(verbs);
    add_queue_verbs(verbs);
    add_catalogue_verbs(verbs);
    add_playlist_verbs(verbs);
    add_drive_verbs(verbs);
    add_watch_verb(verbs);
    add_listen_verb(verbs);
    add_import_verb(verbs);

    try {
        // Help and version requests arrive as exceptions derived from ParseError, so their
        // handlers must stand before the general one.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        if (std::string word = unknown_verb(app, argc, argv); !word.empty()) {
            fprintf(stderr, "mevractl: no verb %s ('mevractl --help' lists them)\n", word.c_str());
            return EXIT_USAGE;
        }
        app.exit(e);
        // CLI11 has printed its message by now; its own error codes are replaced by the one status
        // for wrong usage.
        return e.get_exit_code() == 0 ? EXIT_DONE : EXIT_USAGE;
    }
    try {
        verbs.run_chosen();
    } catch (const Failure& f) {
        // Puts out what the verb had already printed before the error message follows.
        std::cout.flush();
        fprintf(stderr, "mevractl: %s\n", f.what());
        return f.status;
    }
    std::cout.flush();
    return EXIT_DONE;
}
