// mevra-cast's settings: one file of "KEY = value" lines that says which
// Mevra server to follow and which Snapcast and Icecast servers to feed.
// The Icecast password is read from the file or from a file of its own,
// never from the command line, and is never written to the log.
#pragma once

#include <string>

struct HostPort {
    std::string host;
    int port = 0;
    bool set() const { return port > 0; }
    std::string text() const { return host + ":" + std::to_string(port); }
};

struct CastSettings {
    HostPort server{"127.0.0.1", 7700};  // SERVER: the Mevra server followed

    HostPort snapcast_tcp;               // SNAPCAST_TCP: a tcp source in server mode
    std::string snapcast_pipe;           // SNAPCAST_PIPE: or the FIFO of a pipe source
    std::string art_url;                 // SNAPCAST_ART_URL: {album} is the album number

    HostPort icecast;                    // ICECAST: host:port of an Icecast server
    std::string icecast_mount = "/mevra.opus";
    std::string icecast_user = "source";
    std::string icecast_password;        // ICECAST_PASSWORD, or the first line of ICECAST_PASSWORD_FILE
    std::string icecast_name = "Mevra";
    int icecast_bitrate_kbps = 128;

    int max_behind_ms = 2000;            // MAX_BEHIND_MS: what an output may fall behind before its backlog goes

    bool snapcast() const { return snapcast_tcp.set() || !snapcast_pipe.empty(); }
};

// "host:port" (a bare port means 127.0.0.1).
bool parse_host_port(const std::string& text, HostPort& out);

// Who reads them: the control script needs the server's address alone, and
// runs as snapserver's user, who may not read the Icecast password's file.
enum class SettingsFor { feed, snapcast_control };

// Reads the settings from text (the file's content); false with the reason
// (naming the line) in error.
bool parse_settings(const std::string& text, CastSettings& out, std::string& error,
                    SettingsFor use = SettingsFor::feed);

// Reads the file at path; false with the reason in error.
bool read_settings(const std::string& path, CastSettings& out, std::string& error,
                   SettingsFor use = SettingsFor::feed);

// Where the settings are when no --config is given: $MEVRA_CAST_CONFIG, else
// /etc/mevra/cast.cfg.  snapserver 0.26 starts its control script with its
// own arguments only, so that is how the script finds the file.
std::string default_settings_path();
