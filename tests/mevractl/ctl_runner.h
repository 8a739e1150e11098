// Runs the real mevractl against a test server: once to its end with its
// output and exit status, or in the background (watch, listen) with its
// output read line by line and an interrupt to end it.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace mevra_test {

struct CtlResult {
    int status = -1;
    std::string out, err;
    // Standard output parsed as JSON (a failed test when it is not).
    nlohmann::json json() const;
};

// Environment for mevractl: MEVRA_HOST, MEVRA_PORT and MEVRA are cleared
// unless given here.
using CtlEnv = std::map<std::string, std::string>;

CtlResult run_ctl(const std::vector<std::string>& args, const CtlEnv& env = {});

// "-p PORT" and the rest, for a server on 127.0.0.1.
std::vector<std::string> at(int port, std::vector<std::string> args);

class CtlProcess {
public:
    CtlProcess() = default;
    ~CtlProcess();
    CtlProcess(const CtlProcess&) = delete;
    CtlProcess& operator=(const CtlProcess&) = delete;

    bool start(const std::vector<std::string>& args, const CtlEnv& env = {});
    // The next line of standard output, waiting at most timeout_ms; false
    // when none came or the program ended.
    bool read_line(std::string& line, int timeout_ms = 5000);
    // SIGINT, then the exit status (-1 when it does not end in time).
    int interrupt(int timeout_ms = 5000);
    int wait(int timeout_ms = 5000);
    std::string err() const;

private:
    pid_t pid_ = 0;
    int out_ = -1;
    std::string err_path_;
    std::string buf_;
};

}  // namespace mevra_test
