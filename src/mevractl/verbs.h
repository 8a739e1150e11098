// The verbs of mevractl, registered by topic; each runs against a Context
// and ends normally (status 0) or with a Failure.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "mevractl/context.h"

class Verbs {
public:
    Verbs(CLI::App& app, Context& ctx) : app_(app), ctx_(ctx) {}
    // A verb with its one-line description and an example for its --help.
    CLI::App* add(const std::string& name, const std::string& description,
                  const std::string& example, std::function<void()> run);
    // A verb under another: "cd add".
    CLI::App* add_under(CLI::App* parent, const std::string& name, const std::string& description,
                        const std::string& example, std::function<void()> run);
    Context& ctx() { return ctx_; }
    // Runs the verb the command line chose.
    void run_chosen() const;

private:
    CLI::App& app_;
    Context& ctx_;
    std::vector<std::pair<CLI::App*, std::function<void()>>> verbs_;
};

void add_playback_verbs(Verbs& verbs);   // status go pause skip stop volume mode selection
void add_queue_verbs(Verbs& verbs);      // queue add del up down next now shuffle clear history
void add_catalogue_verbs(Verbs& verbs);  // albums album search mark link unlink links
void add_playlist_verbs(Verbs& verbs);   // playlists playlist
void add_drive_verbs(Verbs& verbs);      // cd, cd add, rip, eject
void add_watch_verb(Verbs& verbs);
void add_listen_verb(Verbs& verbs);
void add_import_verb(Verbs& verbs);
