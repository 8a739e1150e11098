// What the casts' tests stand on: mevra-cast, snapserver, snapclient,
// icecast2 and curl listeners started for real on leased loopback ports
// with their configurations in a temporary directory (never the machine's
// own), each killed with its process group at the end.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "harness/server_root.h"

namespace mevra_test {

using nlohmann::json;

// A temporary directory, removed at the end.
struct CastDir {
    CastDir();
    ~CastDir();
    std::string path;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// A program run in a process group of its own, its output in a file; killed
// (SIGKILL to the group) by kill() or at the end.
class Program {
public:
    Program() = default;
    ~Program() { kill(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool start(const std::vector<std::string>& argv, const std::string& log_path,
               const std::map<std::string, std::string>& env = {});
    void kill();
    // SIGTERM, then waits for the end; the exit status, -1 when it did not end.
    int terminate(int timeout_ms = 5000);
    bool running();
    pid_t pid() const { return pid_; }
    std::string log() const;

private:
    pid_t pid_ = 0;
    std::string log_path_;
};

// True once something accepts connections on 127.0.0.1:port, within the time.
bool port_answers(int port, int timeout_ms);
// Waits, asking again every 50 ms, until check holds; false at the deadline.
bool wait_until(const std::function<bool()>& check, int timeout_ms);

// mevra-cast started on a settings file written from the lines given.
class CastProgram {
public:
    CastProgram(const CastDir& dir, const std::string& settings);
    bool start();
    Program& program() { return program_; }
    std::string settings_path() const { return settings_path_; }
    std::string log() const { return program_.log(); }

private:
    std::string settings_path_, log_path_;
    Program program_;
};

// A snapserver with one stream "Mevra": a tcp source in server mode (the
// port mevra-cast connects to), 44.1 kHz 16-bit stereo, whose control
// script is mevra-cast itself reading the settings file given.
class SnapServer {
public:
    // With pipe, the source is instead a FIFO that snapserver makes in the
    // directory (pipe_path()).
    SnapServer(const CastDir& dir, const std::string& cast_settings_path, bool pipe = false);
    std::string pipe_path() const { return dir_.file("snapfifo"); }
    bool start();
    int source_port() const { return source_.port(); }
    int stream_port() const { return stream_.port(); }
    // One JSON-RPC request on the control port; the answer's result, or
    // nothing when none came.
    std::optional<json> rpc(const std::string& method, const json& params = json::object());
    // The stream's entry in Server.GetStatus.
    std::optional<json> stream_status();
    size_t connected_clients();
    std::string log() const { return program_.log(); }
    pid_t pid() const { return program_.pid(); }

private:
    const CastDir& dir_;
    std::string cast_settings_;
    bool pipe_;
    PortLease source_, stream_, control_, http_;
    Program program_;
};

// A snapclient of the server playing into the sound server given.
class SnapClient {
public:
    bool start(const SnapServer& server, const std::string& host_id, const std::string& pulse_server,
               const std::string& log_path);
    Program& program() { return program_; }

private:
    Program program_;
};

// An icecast2 with a source password and mounts of any name, up to 300
// listeners, no burst on connect (a listener hears from the moment it joins).
class Icecast {
public:
    Icecast(const CastDir& dir, const std::string& source_password);
    bool start();
    void kill() { program_.kill(); }
    int port() const { return port_.port(); }
    // /status-json.xsl, or nothing.
    std::optional<json> status();
    // The listeners of the mount, -1 when it has no source.
    int listeners(const std::string& mount);
    std::string log() const;

private:
    const CastDir& dir_;
    std::string password_;
    PortLease port_;
    Program program_;
};

// A body fetched from a plain HTTP GET, whole, on 127.0.0.1:port.
std::string http_get(int port, const std::string& path, int timeout_ms = 5000);

// The Opus comments of each Ogg stream of a chain, in order: one map (upper
// case names) per OpusTags header found.
std::vector<std::map<std::string, std::string>> opus_comments(const std::string& ogg);

// What opusdec makes of an Ogg Opus file: interleaved stereo at 44.1 kHz.
std::vector<int16_t> decode_opus_file(const std::string& path);

}  // namespace mevra_test
