/*
 * Starts mevractl by fork and exec with a controlled environment and collects its output. run_ctl
 * sends both streams to temporary files, so a long output cannot fill a pipe and block the
 * program, and reads them after it has ended. CtlProcess instead takes standard output through a
 * pipe, so that read_line can wait for lines while the program runs, and keeps only standard error
 * in a file. Both rely on exec_ctl in the child and wait_status in the parent.
 */
#include "ctl_runner.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mevra_test {

namespace {

long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// In the child: the environment, the descriptors, then mevractl.
[[noreturn]] void exec_ctl(const std::vector<std::string>& args, const CtlEnv& env, int out, int err)
{
    // Cleared first, then set from env, so a caller's values survive and the developer's own
    // settings do not leak in.
    for (const char* v : {"MEVRA_HOST", "MEVRA_PORT", "MEVRA"}) unsetenv(v);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out, 1);
    dup2(err, 2);
    // execv takes pointers to non-const characters, so the arguments are copied; the pointers stay
    // valid because nothing is added to copy afterwards.
    std::vector<std::string> copy = args;
    std::string arg0 = MEVRACTL_BINARY;
    std::vector<char*> argv{arg0.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(MEVRACTL_BINARY, argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and stream buffers inherited
    // from the test process; 127 is what a shell reports for a command not found.
    _exit(127);
}

// Polls every 10 ms. Death by a signal gives 128 plus its number, so SIGKILL (9) gives 137. After
// -1 for a timeout the child is still running and not reaped, which is left to the caller.
int wait_status(pid_t pid, int timeout_ms)
{
    long deadline = now_ms() + timeout_ms;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 || now_ms() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

nlohmann::json CtlResult::json() const
{
    try {
        return nlohmann::json::parse(out);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not JSON (" << e.what() << "):\n" << out << "\nstderr: " << err;
        // The null value returned here lets the test go on after the recorded failure.
        return {};
    }
}

std::vector<std::string> at(int port, std::vector<std::string> args)
{
    // Put in front of the verb: port 7000 and {"albums"} give "-p 7000 albums".
    args.insert(args.begin(), {"-p", std::to_string(port)});
    return args;
}

CtlResult run_ctl(const std::vector<std::string>& args, const CtlEnv& env)
{
    char out_path[] = "/tmp/mevractl-out-XXXXXX";
    char err_path[] = "/tmp/mevractl-err-XXXXXX";
    int out = mkstemp(out_path), err = mkstemp(err_path);
    pid_t pid = fork();
    if (pid == 0) exec_ctl(args, env, out, err);
    close(out);
    close(err);
    CtlResult r;
    r.status = wait_status(pid, 120000);
    // Reaps the killed child too, so it has stopped writing before the files are read. The status
    // stays -1 to show the timeout.
    if (r.status < 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    unlink(out_path);
    unlink(err_path);
    return r;
}

CtlProcess::~CtlProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (!err_path_.empty()) unlink(err_path_.c_str());
}

bool CtlProcess::start(const std::vector<std::string>& args, const CtlEnv& env)
{
    int p[2];
    // Close-on-exec drops both pipe ends in mevractl, while the copy that dup2 makes as descriptor
    // 1 stays open.
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    char err_path[] = "/tmp/mevractl-err-XXXXXX";
    int err = mkstemp(err_path);
    err_path_ = err_path;
    pid_ = fork();
    if (pid_ == 0) exec_ctl(args, env, p[1], err);
    // The parent must give up its write end, or read_line would never see the end of the output.
    close(p[1]);
    close(err);
    out_ = p[0];
    return pid_ > 0;
}

// One read may bring several lines; the rest waits in buf_ and is served first next time, without
// polling. A last line without a newline is not returned.
bool CtlProcess::read_line(std::string& line, int timeout_ms)
{
    long deadline = now_ms() + timeout_ms;
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return true;
        }
        long left = deadline - now_ms();
        if (left <= 0) return false;
        pollfd pf{out_, POLLIN, 0};
        if (poll(&pf, 1, static_cast<int>(left)) <= 0) return false;
        char chunk[4096];
        ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<size_t>(n));
    }
}

int CtlProcess::interrupt(int timeout_ms)
{
    if (pid_ <= 0) return -1;
    kill(pid_, SIGINT);
    return wait(timeout_ms);
}

int CtlProcess::wait(int timeout_ms)
{
    int status = wait_status(pid_, timeout_ms);
    // Forgets a reaped process, so the destructor cannot signal a reused pid. After a timeout pid_
    // is kept and the destructor kills it.
    if (status >= 0) pid_ = 0;
    return status;
}

std::string CtlProcess::err() const { return slurp(err_path_); }

}  // namespace mevra_test
