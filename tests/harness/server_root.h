// A temporary server root for end-to-end tests: the directory tree, a
// mevra.cfg, a port and a server name no other running test has, and the real
// binary started on it.  Every process of the server is killed at the end,
// whether the test passed or not.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "harness/client.h"

namespace mevra_test {

// A TCP port on 127.0.0.1 that no other test process holds while this object
// lives (a port that merely looked free could be handed to two tests, and
// the second server would fail to bind it).
class PortLease {
public:
    PortLease();
    ~PortLease();
    PortLease(const PortLease&) = delete;
    PortLease& operator=(const PortLease&) = delete;
    int port() const { return port_; }

private:
    int port_ = 0;
    int lock_fd_ = -1;
};

struct RunResult {
    int status = -1;      // exit status of the start-up process
    std::string output;   // everything written to its standard error
};

class ServerRoot {
public:
    explicit ServerRoot(const std::string& mode = "master");
    ~ServerRoot();
    ServerRoot(const ServerRoot&) = delete;
    ServerRoot& operator=(const ServerRoot&) = delete;

    const std::string& root() const { return root_; }
    // The service port: MASTER_PORT as configured, by default a port leased
    // for this root alone.  A Local listens on its Master's port.
    int port() const;
    const std::string& name() const { return name_; }  // SERVER_NAME, unique in its first 5 characters
    // The address the service listens on: a Master binds MASTER_SERVER, a
    // Local its own host name.  A Master given 127.0.0.2 and a Local on the
    // same port then do not share connections.
    std::string host() const;

    // Replaces Media, Data and PlayLists by links to other's, as a Local
    // shares its Master's directories.
    void share_directories_with(const ServerRoot& other);

    // Configuration: the keys a server needs are preset; set, change or drop
    // any of them before start().  write_config() writes them in this order.
    void set(const std::string& key, const std::string& value);
    void unset(const std::string& key);
    void write_config();
    void write_raw_config(const std::string& text);  // exactly this file

    // Runs the binary on this root with the arguments (the root is appended
    // unless add_root is false) and waits until the start-up process has
    // ended and the server has closed its standard error, i.e. has opened its
    // service socket or died.
    RunResult run(std::vector<std::string> args = {}, bool add_root = true,
                  const std::map<std::string, std::string>& env = {},
                  const std::string& argv0 = MEVRA_BINARY);

    // write_config(), run(args) and check that it started; false with the
    // reason in failure() otherwise.
    bool start(const std::vector<std::string>& args = {});
    const std::string& failure() const { return failure_; }

    // Kills every process of this server.
    void stop();

    // The exit status of the control process (the server the last run()
    // forked into the background), once it has ended; -1 when it has not
    // ended within the time.  The test process adopts it as a subreaper.
    int wait_server_exit(int timeout_ms = 5000);

    // A connected and greeted client.
    Client client();

    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    void write_file(const std::string& rel, const std::string& content) const;
    std::string read_file(const std::string& rel) const;
    bool exists(const std::string& rel) const;
    std::vector<std::string> list_dir(const std::string& rel) const;

    std::string log() const { return read_file("mevra.log"); }
    // Waits until the log holds the text; true when it does.
    bool wait_for_log(const std::string& text, int timeout_ms = 5000) const;

    // Pids of processes whose command line begins with the name prefix, and
    // of those whose command line begins with the prefix and role (such as
    // "Player" or "Picking"), leaving out a child so new that it still has
    // its parent's command line.
    std::vector<int> server_pids() const;
    std::vector<int> pids_of(const std::string& role) const;

private:
    PortLease lease_;
    std::string root_;
    std::string name_;
    std::vector<std::pair<std::string, std::string>> cfg_;
    std::string failure_;
    std::vector<int> groups_;  // process groups of the servers started
};

}  // namespace mevra_test
