// A server found from its root directory: the address in its mevra.cfg
// and its Media directory, for clients that run on the server's machine or
// where its directories are shared.
#pragma once

#include <string>

struct RootConfig {
    std::string host;         // MASTER_SERVER: where a Master listens, and a Local's Master
    int port = 0;             // MASTER_PORT
    std::string master_root;  // MASTER_ROOT: the Master's root as its Locals mount it
};

// Reads root/mevra.cfg; false with the reason in error when it cannot be read.
bool read_root_config(const std::string& root, RootConfig& config, std::string& error);

// The Media directory of the root: root/Media, else MASTER_ROOT/Media from
// its configuration.  "" with the reason in error when neither is a
// directory this process can write to.
std::string find_media_dir(const std::string& root, const RootConfig& config, std::string& error);
