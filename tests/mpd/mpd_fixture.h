// What the MPD gateway's tests stand on: mevra-mpd started for real on a
// leased port (and killed at the end), a raw MPD protocol client that
// reads whole replies, a real server with a small catalogue of tones, and
// the running of outside client programs (mpc, python3, tmux).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "harness/pulse_fixture.h"
#include "harness/server_root.h"

namespace mevra_test {

class MpdGateway {
public:
    explicit MpdGateway(int server_port, std::vector<std::string> extra = {});
    ~MpdGateway();
    MpdGateway(const MpdGateway&) = delete;
    MpdGateway& operator=(const MpdGateway&) = delete;

    // Starts it and waits until it greets and has loaded the server's
    // catalogue (songs songs at least, when given); false with the reason
    // in failure().
    bool start(long songs = -1);
    void stop();
    int port() const { return lease_.port(); }
    pid_t pid() const { return pid_; }
    const std::string& failure() const { return failure_; }
    // What it wrote to its standard error so far.
    std::string log() const;

private:
    PortLease lease_;
    int server_port_;
    std::vector<std::string> extra_;
    pid_t pid_ = 0;
    std::string log_path_;
    std::string failure_;
};

// One MPD protocol connection.
class MpdClient {
public:
    MpdClient() = default;
    ~MpdClient();
    MpdClient(const MpdClient&) = delete;
    MpdClient& operator=(const MpdClient&) = delete;

    // Connects and returns the greeting line ("" when none came).
    std::string connect(int port);
    bool send_raw(const std::string& bytes);
    // The next whole reply: lines up to and including "OK" or an "ACK" line;
    // "" when none came in time or the connection closed first.
    std::string reply(int timeout_ms = 15000);
    // Sends the line and returns its reply.
    std::string command(const std::string& line, int timeout_ms = 15000);
    // A field's value in a reply, "" when it has none.
    static std::string field(const std::string& reply, const std::string& name);
    // True once the gateway has closed the connection (within the time).
    bool closed_within(int timeout_ms);
    int fd() const { return fd_; }

private:
    bool fill(int timeout_ms);
    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

struct ProgramRun {
    int status = -1;        // exit status, -1 when it did not end in time (it is killed)
    std::string out, err;
};
// Runs a program with arguments, standard input from /dev/null, and waits
// for it to end.
ProgramRun run_program(const std::vector<std::string>& argv, int timeout_ms = 60000,
                       const std::map<std::string, std::string>& env = {});
// True when the program is on the PATH.
bool have_program(const std::string& name);

// A server root with catalogue albums of tones, their audio files written:
// album n holds tracks[n-1] tracks of `seconds` seconds each.
struct ToneCatalogue {
    struct Album {
        std::string artist, title;
        std::vector<std::string> tracks;
    };
    static void write(ServerRoot& root, const std::vector<Album>& albums, int seconds);
};

// Runs the server and the gateway over the catalogue the tests share: two
// artists, three albums, one playlist.  Playing needs the private sound
// server, which it starts.
class MpdJukebox {
public:
    // seconds: the length of every track.
    explicit MpdJukebox(int seconds = 60, std::vector<std::string> gateway_args = {});
    bool start();
    const std::string& failure() const { return failure_; }

    PulseServer pulse;
    ServerRoot root;
    std::unique_ptr<MpdGateway> gateway;
    int port() const { return gateway->port(); }
    // mpc against the gateway.
    ProgramRun mpc(const std::vector<std::string>& args);

private:
    int seconds_;
    std::vector<std::string> gateway_args_;
    std::string failure_;
};

}  // namespace mevra_test
