/*
 * Runs a PulseAudio server for tests through a shell script and records what is played on it with
 * parec. Starting the server makes a temporary directory and puts the address printed by the
 * script into PULSE_SERVER, where this process and its later children find it. The recorder forks
 * parec on a sink's monitor and follows it by the size of its output file, so the server has to be
 * up first. Stopping the recorder yields the samples, which first_sound can search.
 */
#include "pulse_fixture.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string script = std::string(MEVRA_SOURCE_DIR) + "/scripts/pulse-test-server.sh";

// One polling step: 250 of them make about 5 seconds, 500 about 10.
void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

}  // namespace

bool PulseServer::start()
{
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/mevra-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    // Set before the script runs, so stop can clean up after a start that failed further on.
    dir_ = tmpl;
    std::string cmd = script + " start " + dir_;
    FILE* out = popen(cmd.c_str(), "r");
    if (!out) return false;
    char line[512] = {};
    while (fgets(line, sizeof line, out)) {
        if (strncmp(line, "PULSE_SERVER=", 13) == 0) {
            server_ = line + 13;
            while (!server_.empty() && server_.back() == '\n') server_.pop_back();
        }
    }
    // pclose waits for the script and gives its exit status; a printed address does not count if
    // the script failed.
    if (pclose(out) != 0 || server_.empty()) return false;
    setenv("PULSE_SERVER", server_.c_str(), 1);
    return true;
}

void PulseServer::stop()
{
    // Empty before a start and after a stop, which makes a repeated call do nothing.
    if (dir_.empty()) return;
    std::string cmd = script + " stop " + dir_ + " && rm -rf " + dir_;
    if (system(cmd.c_str()) != 0) fprintf(stderr, "stopping the test sound server failed\n");
    dir_.clear();
}

bool PulseServer::kill_server()
{
    FILE* f = fopen((dir_ + "/run/pulse/pid").c_str(), "r");
    if (!f) return false;
    int pid = 0;
    bool read = fscanf(f, "%d", &pid) == 1;
    fclose(f);
    // Zero and negative numbers would make kill address whole process groups.
    if (!read || pid <= 0 || kill(pid, SIGKILL) != 0) return false;
    for (int i = 0; i < 250; ++i) {
        // A test that is a subreaper has inherited the daemon: reap it.
        waitpid(pid, nullptr, WNOHANG);
        // Signal 0 only asks whether the process exists. An ended child that is not yet reaped
        // still counts as existing, hence the waitpid before it.
        if (kill(pid, 0) != 0) return true;
        pause_briefly();
    }
    return false;
}

std::string PulseServer::start_command() const
{
    // kill_server leaves dir_ set, so this command can start a server again in the same directory.
    return script + " start " + dir_;
}

bool PulseServer::answers() const
{
    std::string cmd = "PULSE_SERVER='" + server_ + "' pactl info >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

void PulseServer::use_sink(const std::string& sink) { setenv("PULSE_SINK", sink.c_str(), 1); }

bool MonitorRecorder::start(const std::string& path, int latency_ms)
{
    path_ = path;
    const char* sink = getenv("PULSE_SINK");
    // An empty PULSE_SINK counts as unset. A sink named "a" is recorded from "a.monitor".
    std::string monitor = std::string(sink && *sink ? sink : PulseServer::norewinds_sink) + ".monitor";
    std::string latency = "--latency-msec=" + std::to_string(latency_ms);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) _exit(127);
        dup2(fd, 1);
        // The recorder must not keep the test's sockets open: their peers
        // would never see them end.
        for (int other = 3; other < 1024; ++other) close(other);
        execlp("parec", "parec", "-d", monitor.c_str(), "--raw", "--format=s16le", "--rate=44100",
               "--channels=2", latency.c_str(), static_cast<char*>(nullptr));
        // _exit keeps the child from flushing the parent's copied stdio buffers and running its
        // exit handlers.
        _exit(127);
    }
    // Returning only after the first bytes means the recording is under way before the test plays
    // anything. If parec ends early it is reaped here and pid_ cleared; after a timeout pid_ stays
    // set, so stop still ends it.
    for (int i = 0; i < 250; ++i) {
        if (recorded_bytes() > 0) return true;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = 0;
            return false;
        }
        pause_briefly();
    }
    return false;
}

size_t MonitorRecorder::recorded_bytes() const
{
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

std::vector<int16_t> MonitorRecorder::stop(size_t samples)
{
    if (pid_ <= 0) return {};
    // samples counts single 16-bit values over both channels: one second is 88,200 samples, or
    // 176,400 bytes.
    for (int i = 0; i < 500 && recorded_bytes() < samples * 2; ++i) pause_briefly();
    kill(pid_, SIGTERM);
    // Waiting for parec to end makes the file's size final before it is read.
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
    std::vector<int16_t> data(recorded_bytes() / 2);
    if (FILE* f = fopen(path_.c_str(), "rb")) {
        size_t n = fread(data.data(), 2, data.size(), f);
        data.resize(n);
        fclose(f);
    }
    return data;
}

size_t first_sound(const std::vector<int16_t>& samples, size_t from)
{
    // The index counts interleaved values, so the stereo frame is half of it. Only exact zeros
    // pass as silence.
    for (size_t i = from; i < samples.size(); ++i)
        if (samples[i] != 0) return i;
    return std::string::npos;
}
