/*
 * Starts and stops the programs that the MPD tests run against, and talks to the gateway both as a
 * raw protocol client and through outside programs. MpdJukebox::start() brings up the sound
 * server, the catalogue files, the server and last the gateway, which is given the server's port.
 * MpdGateway::start() uses MpdClient itself to tell when the gateway is ready. MpdClient gathers
 * what it receives in one buffer and cuts whole replies from it, so bytes that arrive early wait
 * there for the next call. A wait for a reply keeps one deadline over all its reads.
 */
#include "mpd/mpd_fixture.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness/tones.h"

namespace mevra_test {

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline)
{
    // Held at 0 once the deadline has passed: poll() takes a negative timeout as no limit and
    // would hang the test.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string read_all(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

MpdGateway::MpdGateway(int server_port, std::vector<std::string> extra)
    : server_port_(server_port), extra_(std::move(extra))
{
    // The log file must exist before start(), as the child opens it without O_CREAT.
    char path[] = "/tmp/mevra-mpd-log-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) ::close(fd);
    log_path_ = path;
}

MpdGateway::~MpdGateway()
{
    stop();
    unlink(log_path_.c_str());
}

std::string MpdGateway::log() const { return read_all(log_path_); }

bool MpdGateway::start(long songs)
{
    std::vector<std::string> args = {MEVRA_MPD_BINARY, "--server", "127.0.0.1:" + std::to_string(server_port_),
                                     "--listen", "127.0.0.1:" + std::to_string(port())};
    args.insert(args.end(), extra_.begin(), extra_.end());
    pid_ = fork();
    if (pid_ == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        // Appending keeps the earlier output when the gateway is stopped and started again, so
        // log() then holds both runs.
        int log_fd = open(log_path_.c_str(), O_WRONLY | O_APPEND);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(log_fd, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(MEVRA_MPD_BINARY, argv.data());
        // _exit, not exit: the forked copy of the test must not run the test program's exit
        // handlers or flush its buffers a second time.
        _exit(127);
    }
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        int status;
        // A gateway that dies early is reported at once with its log, not after 30 seconds. The
        // waitpid has reaped it, so pid_ is cleared and stop() will not signal a number that may
        // belong to another process.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            failure_ = "mevra-mpd ended at start with status " + std::to_string(WEXITSTATUS(status)) + ": " + log();
            return false;
        }
        MpdClient c;
        if (c.connect(port()).rfind("OK MPD ", 0) == 0) {
            std::string status_reply = c.command("status", ms_left(deadline));
            std::string stats = c.command("stats", ms_left(deadline));
            // The greeting alone is not enough: the status must show no error and the song count
            // must reach songs. A stats reply without that field counts as 0 songs.
            if (status_reply.find("error:") == std::string::npos &&
                (songs < 0 || atol(MpdClient::field(stats, "songs").c_str()) >= songs))
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    failure_ = "mevra-mpd did not become ready on port " + std::to_string(port()) + ": " + log();
    return false;
}

void MpdGateway::stop()
{
    // Covers a gateway not started, already reaped, or whose fork failed. kill() with 0 or -1
    // would signal a whole group of processes, the test among them.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // About 2 seconds (200 times 10 ms) to end on SIGTERM, then SIGKILL and a blocking wait, so no
    // zombie stays behind.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = 0;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
}

MpdClient::~MpdClient()
{
    if (fd_ >= 0) ::close(fd_);
}

std::string MpdClient::connect(int port)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (buf_.find('\n') == std::string::npos)
        if (!fill(ms_left(deadline))) return "";
    size_t nl = buf_.find('\n');
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    return line;
}

// Does one poll and at most one read. False means either that time ran out or that the connection
// ended; eof_ tells the two apart, and closed_within() relies on that.
bool MpdClient::fill(int timeout_ms)
{
    if (fd_ < 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
}

bool MpdClient::send_raw(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed
        // connection an error here, where SIGPIPE would end the test program.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string MpdClient::reply(int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The start of the next line to look at, kept over reads so that finished lines are not
    // scanned again. Nothing leaves buf_ until the reply is whole, so after a timeout a later call
    // starts again at the reply's first line.
    size_t at = 0;
    for (;;) {
        // A binary chunk may hold anything: its length says where it ends.
        size_t nl;
        while ((nl = buf_.find('\n', at)) != std::string::npos) {
            std::string line = buf_.substr(at, nl - at);
            at = nl + 1;
            if (line.rfind("binary: ", 0) == 0) {
                size_t n = strtoul(line.c_str() + 8, nullptr, 10);
                // The extra byte is the newline after the data. With "binary: 5" as the first
                // line, at is 10, so 16 bytes must be there and the scan goes on at 16.
                while (buf_.size() < at + n + 1)
                    if (!fill(ms_left(deadline))) return "";
                at += n + 1;
                continue;
            }
            if (line == "OK" || line.rfind("ACK ", 0) == 0) {
                std::string r = buf_.substr(0, at);
                buf_.erase(0, at);
                return r;
            }
        }
        if (!fill(ms_left(deadline))) return "";
    }
}

std::string MpdClient::command(const std::string& line, int timeout_ms)
{
    if (!send_raw(line + "\n")) return "";
    return reply(timeout_ms);
}

std::string MpdClient::field(const std::string& reply, const std::string& name)
{
    std::string key = name + ": ";
    // Finds the last line with this name when several have it. For "state" in "volume: 50,
    // newline, state: play" the match is the newline at 10; at moves to 11, then past the key to
    // 18, where "play" begins.
    size_t at = reply.rfind(reply.compare(0, key.size(), key) == 0 ? key : "\n" + key);
    if (at == std::string::npos) return "";
    if (reply[at] == '\n') ++at;
    at += key.size();
    return reply.substr(at, reply.find('\n', at) - at);
}

bool MpdClient::closed_within(int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!eof_) {
        if (!fill(ms_left(deadline)) && !eof_) return false;
        // What still arrives is thrown away, as only the end matters; no reply can be read from
        // this client afterwards.
        buf_.clear();
    }
    return true;
}

ProgramRun run_program(const std::vector<std::string>& argv, int timeout_ms,
                       const std::map<std::string, std::string>& env)
{
    ProgramRun run;
    // Output goes to files, not pipes, so a program that writes a lot cannot block on a full pipe
    // while the test only waits for its end.
    char out_path[] = "/tmp/mevra-mpd-out-XXXXXX", err_path[] = "/tmp/mevra-mpd-err-XXXXXX";
    int out_fd = mkstemp(out_path), err_fd = mkstemp(err_path);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    bool ended = false;
    // The end is waited for on a descriptor of the process, so that the
    // benchmark times it exactly; by looking now and then where there is none.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    while (Clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, ms_left(deadline));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // A program ended by a signal also gives -1. One that could not be executed gives 127, from
    // the child's _exit.
    run.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_all(out_path);
    run.err = read_all(err_path);
    unlink(out_path);
    unlink(err_path);
    return run;
}

bool have_program(const std::string& name)
{
    // "command -v" is built into the shell, so it needs sh. The name goes into that line as it
    // stands and must be a plain word.
    return run_program({"sh", "-c", "command -v " + name}, 10000).status == 0;
}

void ToneCatalogue::write(ServerRoot& root, const std::vector<Album>& albums, int seconds)
{
    char duration[8];
    snprintf(duration, sizeof duration, "%02d:%02d", seconds / 60, seconds % 60);
    for (size_t a = 0; a < albums.size(); ++a) {
        int number = static_cast<int>(a) + 1;
        // Three lines for the album, then three for each track. The album's 05:00 is fixed and is
        // not the sum of its tracks.
        std::string text = albums[a].artist + "\n" + albums[a].title + "\n05:00 - 00000000 0 00000000 0\n";
        for (size_t t = 0; t < albums[a].tracks.size(); ++t) {
            text += albums[a].artist + "\n" + albums[a].tracks[t] + "\n" + duration + " - 00000000 1 00000000 0\n";
            char name[32];
            snprintf(name, sizeof name, "Media/%04d_%02zu.wav", number, t + 1);
            // Album 2, track 1 becomes Media/0002_01.wav with tone value 400 + 100 + 0 = 500. The
            // steps of 50 and 20 give each track of the MpdJukebox catalogue a different value.
            root.write_file(name, tone_wav(400.0 + 50 * number + 20 * static_cast<double>(t), seconds));
        }
        char name[32];
        snprintf(name, sizeof name, "Data/cd%04d", number);
        root.write_file(name, text);
    }
}

MpdJukebox::MpdJukebox(int seconds, std::vector<std::string> gateway_args)
    : seconds_(seconds), gateway_args_(std::move(gateway_args))
{
}

bool MpdJukebox::start()
{
    if (!pulse.start()) {
        failure_ = "the private sound server did not start";
        return false;
    }
    // Tests compare these names and their order exactly. The double quotes, the slash and the
    // UTF-8 letter matter because MPD quotes arguments with the first and splits paths at the
    // second.
    ToneCatalogue::write(root,
                         {{"Demo Ensemble", "Tones in C", {"Tone C3", "Tone E3", "Tone G3"}},
                          {"Test Pattern", "Fifths", {"Tone D3", "Tone A3"}},
                          {"Demo Ensemble", "\xc3\x89vening Tones", {"Quiet \"One\"", "Slash/Tone"}}},
                         seconds_);
    // The entries point to album 2 track 1 (Tone D3) and album 1 track 2 (Tone E3). Their own
    // text, "x - y", matches no name in the catalogue.
    root.write_file("PlayLists/Evening", "00000010 0002/01 x - y [00:40]\n00000011 0001/02 x - y [00:40]\n");
    if (!root.start()) {
        failure_ = root.failure();
        return false;
    }
    gateway = std::make_unique<MpdGateway>(root.port(), gateway_args_);
    // 3 + 2 + 2 tracks. Change this with the catalogue: too high and the start times out, too low
    // and tests may begin before all songs are loaded.
    if (!gateway->start(7)) {
        failure_ = gateway->failure();
        return false;
    }
    return true;
}

ProgramRun MpdJukebox::mpc(const std::vector<std::string>& args)
{
    // Needs a start() that got as far as creating the gateway, since port() reads through that
    // pointer.
    std::vector<std::string> argv = {"mpc", "--host", "127.0.0.1", "--port", std::to_string(port())};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, 60000);
}

}  // namespace mevra_test
