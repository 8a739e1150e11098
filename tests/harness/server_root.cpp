#include "harness/server_root.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "harness/proc_files.h"

namespace mevra_test {

namespace {

// Leased ports lie below the kernel's range of ephemeral ports: a port in
// it may be taken at any moment as the local end of some connection going
// out, and the service socket (SO_REUSEADDR, no longer SO_REUSEPORT) then
// cannot bind it.
constexpr int first_port = 21000;

int port_count()
{
    static const int count = [] {
        int low = 32768, high = 60999;
        if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
            if (fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
            fclose(f);
        }
        // A machine whose ephemeral range starts low leaves the ports above it.
        return low - first_port >= 2000 ? low - first_port : 1000;
    }();
    return count;
}

bool port_is_free(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

std::string base36(int value, int width)
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s(width, '0');
    for (int i = width - 1; i >= 0; --i, value /= 36) s[i] = digits[value % 36];
    return s;
}

void remove_tree(const std::string& dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "harness: could not remove %s\n", dir.c_str());
}

}  // namespace

PortLease::PortLease()
{
    mkdir("/tmp/mevra-test-ports", 0777);
    const int count = port_count();
    int start = static_cast<int>((getpid() * 7919L) % count);
    for (int i = 0; i < count; ++i) {
        int port = first_port + (start + i) % count;
        std::string lock = "/tmp/mevra-test-ports/" + std::to_string(port);
        int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && port_is_free(port)) {
            port_ = port;
            lock_fd_ = fd;
            return;
        }
        close(fd);
    }
    fprintf(stderr, "harness: no free port\n");
    abort();
}

PortLease::~PortLease()
{
    if (lock_fd_ >= 0) close(lock_fd_);
}

ServerRoot::ServerRoot(const std::string& mode)
{
    char tmpl[] = "/tmp/mevra-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    // The lease makes the port unique among running tests, and so the name.
    name_ = "T" + base36(lease_.port(), 4) + "test";
    for (const char* dir : {"Data", "Media", "PlayLists", "Local", "Logs", "History", "Links"})
        mkdir(path(dir).c_str(), 0777);
    cfg_ = {
        {"SERVER_MODE", mode},       {"SERVER_NAME", name_},
        {"MASTER_SERVER", "127.0.0.1"}, {"MASTER_PORT", std::to_string(lease_.port())},
        {"LOOPBACK", "127.0.0.1"},   {"PLAYING_MODE", "Jukebox"},
        {"MASTER_ROOT", root_},      {"FREEDB_HOST", "127.0.0.1"},
        {"FREEDB_HELLO", "cddb hello mevra test.host mevra-test 1.0"},
        {"NFS_MOUNTS", "no"},
        // No test asks the public MusicBrainz; those that ask one set its own.
        {"MUSICBRAINZ_URL", "none"},
        // A production command line must never run from a test.
        {"REBOOT_COMMAND", "/bin/false"}, {"SHUTDOWN_COMMAND", "/bin/false"},
        // Tests read the log, whatever the hour: no nightly archive moves it.
        {"ARCHIVE_HOUR", "none"},
    };
}

ServerRoot::~ServerRoot()
{
    stop();
    if (getenv("MEVRA_KEEP_TEST_ROOT"))
        fprintf(stderr, "harness: kept %s\n", root_.c_str());
    else
        remove_tree(root_);
}

void ServerRoot::set(const std::string& key, const std::string& value)
{
    for (auto& kv : cfg_)
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    cfg_.emplace_back(key, value);
}

void ServerRoot::unset(const std::string& key)
{
    std::erase_if(cfg_, [&](const auto& kv) { return kv.first == key; });
}

void ServerRoot::write_config()
{
    std::string text;
    for (const auto& [key, value] : cfg_) text += key + " = " + value + "\n";
    write_raw_config(text);
}

void ServerRoot::write_raw_config(const std::string& text) { write_file("mevra.cfg", text); }

RunResult ServerRoot::run(std::vector<std::string> args, bool add_root,
                          const std::map<std::string, std::string>& env,
                          const std::string& argv0)
{
    if (add_root) args.push_back(root_);
    // The server forks into the background and its start-up process ends;
    // as a subreaper the test becomes the parent of what stays behind, so
    // it can learn how the server itself ended.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        // Its own process group, so that stop() reaches the server and every
        // child it forks, whatever they are named.
        setpgid(0, 0);
        dup2(err[1], 2);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        if (chdir(root_.c_str()) != 0) _exit(126);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::string arg0 = argv0;
        std::vector<char*> argv{arg0.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(MEVRA_BINARY, argv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    groups_.push_back(pid);
    close(err[1]);
    RunResult result;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(err[0], chunk, sizeof chunk)) > 0) result.output.append(chunk, n);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

bool ServerRoot::start(const std::vector<std::string>& args)
{
    write_config();
    RunResult r = run(args);
    if (r.status != 0) {
        failure_ = "start-up ended with status " + std::to_string(r.status) + ": " + r.output;
        return false;
    }
    // A greeting is answered only by the service loop, so start-up (the
    // catalogue included) has finished when it comes back.
    Client probe;
    if (!probe.connect(port(), host()) || probe.greet() < 0) {
        failure_ = "the port does not answer; start-up said: " + r.output + "\nlog:\n" + log();
        return false;
    }
    return true;
}

std::vector<int> ServerRoot::server_pids() const { return pids_of(""); }

std::vector<int> ServerRoot::pids_of(const std::string& role) const
{
    std::vector<int> pids;
    std::string prefix = name_.substr(0, 5) + " " + role;
    for (int pid : proc_pids())
        if (proc_file(pid, "cmdline").compare(0, prefix.size(), prefix) == 0) pids.push_back(pid);
    if (role.empty()) return pids;
    // A child just forked carries its parent's command line until it names
    // itself: one whose parent has the role too is such a child.
    std::vector<int> own;
    for (int pid : pids) {
        ProcStat stat{};
        if (proc_stat(pid, stat) && std::find(pids.begin(), pids.end(), stat.ppid) == pids.end())
            own.push_back(pid);
    }
    return own;
    return pids;
}

int ServerRoot::wait_server_exit(int timeout_ms)
{
    if (groups_.empty()) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        int status = 0;
        pid_t pid = waitpid(-groups_.back(), &status, WNOHANG);
        if (pid > 0) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (pid < 0) return -1;  // nothing of that group is left to wait for
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

namespace {

// True when process group `group` still has a member that descends from
// this test program.  Process ids come round again on a busy machine, and
// a group of ours that has ended may by now be another test's server.
bool group_is_ours(int group)
{
    std::map<int, int> parent, group_of;
    for (int pid : proc_pids()) {
        ProcStat stat;
        if (!proc_stat(pid, stat)) continue;
        parent[pid] = stat.ppid;
        group_of[pid] = stat.pgrp;
    }
    const int self = getpid();
    for (const auto& [pid, pgrp] : group_of) {
        if (pgrp != group) continue;
        int p = pid;
        for (int depth = 0; depth < 32 && p > 1; ++depth) {
            if (p == self) return true;
            auto it = parent.find(p);
            if (it == parent.end()) break;
            p = it->second;
        }
    }
    return false;
}

}  // namespace

void ServerRoot::stop()
{
    // The control process is asked to end first, as an administrator would,
    // so that it ends through its own exit, where the sanitized build looks
    // for leaks; whatever is left then is killed.
    auto control = [this] {
        std::vector<int> pids = pids_of("Master"), local = pids_of("Local");
        pids.insert(pids.end(), local.begin(), local.end());
        return pids;
    };
    for (int pid : control()) kill(pid, SIGTERM);
    for (int i = 0; i < 50 && !control().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int group : groups_)
        if (group_is_ours(group)) kill(-group, SIGKILL);
    for (int pid : server_pids()) kill(pid, SIGKILL);
    for (int i = 0; i < 100 && !server_pids().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

Client ServerRoot::client()
{
    Client c;
    if (c.connect(port(), host())) c.greet();
    return c;
}

int ServerRoot::port() const
{
    for (const auto& [key, value] : cfg_)
        if (key == "MASTER_PORT") return atoi(value.c_str());
    return lease_.port();
}

std::string ServerRoot::host() const
{
    for (const auto& [key, value] : cfg_)
        if (key == "SERVER_MODE" && strcasecmp(value.c_str(), "master") == 0)
            for (const auto& [k, v] : cfg_)
                if (k == "MASTER_SERVER") return v;
    char name[65] = {};
    gethostname(name, sizeof name - 1);
    if (char* dot = strchr(name, '.')) *dot = '\0';
    hostent* h = gethostbyname(name);
    if (!h || h->h_addrtype != AF_INET) return "127.0.0.1";
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, h->h_addr_list[0], text, sizeof text);
    return text;
}

void ServerRoot::share_directories_with(const ServerRoot& other)
{
    for (const char* dir : {"Media", "Data", "PlayLists"}) {
        remove_tree(path(dir));
        if (symlink(other.path(dir).c_str(), path(dir).c_str()) != 0)
            fprintf(stderr, "harness: cannot link %s\n", dir);
    }
}

void ServerRoot::write_file(const std::string& rel, const std::string& content) const
{
    std::ofstream out(path(rel), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ServerRoot::read_file(const std::string& rel) const
{
    std::ifstream in(path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool ServerRoot::exists(const std::string& rel) const
{
    struct stat st;
    return ::stat(path(rel).c_str(), &st) == 0;
}

std::vector<std::string> ServerRoot::list_dir(const std::string& rel) const
{
    std::vector<std::string> names;
    if (DIR* d = opendir(path(rel).c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool ServerRoot::wait_for_log(const std::string& text, int timeout_ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace mevra_test
