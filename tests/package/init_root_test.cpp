// A root of one's own: mevra --init makes it, and a server started on it
// with nothing else changed but its port and name (which the tests must keep
// apart) answers mevractl and plays what mevractl import brought in.  In
// the foreground the process a service manager starts is the server itself.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "ctl_runner.h"
#include "harness/pulse_fixture.h"
#include "harness/server_root.h"
#include "harness/tones.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// Replaces the whole line that begins with from.
void replace_line(std::string& text, const std::string& from, const std::string& to)
{
    size_t at = text.find("\n" + from);
    ASSERT_NE(at, std::string::npos) << from;
    size_t end = text.find('\n', at + 1);
    text.replace(at + 1, end - at - 1, to);
}

int run_mevra(const std::vector<std::string>& args, std::string* out = nullptr)
{
    std::string cmd = std::string("'") + MEVRA_BINARY + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[512];
    std::string text;
    while (fgets(buf, sizeof buf, p)) text += buf;
    int status = pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InitRoot, AServerOnItPlaysWhatImportBroughtIn)
{
    PulseServer pulse;
    ASSERT_TRUE(pulse.start());
    ServerRoot server;  // for its port, its name and the end of its processes
    std::string own = server.path("own/root");
    std::string out;
    ASSERT_EQ(run_mevra({"--init", own}, &out), 0) << out;
    for (const char* dir : {"Data", "Media", "PlayLists", "Local", "Logs", "History", "Links"})
        EXPECT_TRUE(server.exists(std::string("own/root/") + dir)) << dir;
    std::string cfg = read_text(own + "/mevra.cfg");
    ASSERT_NE(cfg.find("\nMASTER_ROOT = " + own + "\n"), std::string::npos) << cfg;

    replace_line(cfg, "MASTER_PORT", "MASTER_PORT = " + std::to_string(server.port()));
    replace_line(cfg, "# SERVER_NAME", "SERVER_NAME = " + server.name());
    replace_line(cfg, "# ARCHIVE_HOUR", "ARCHIVE_HOUR = none");
    replace_line(cfg, "# PULSEAUDIO_START", "PULSEAUDIO_START = " + pulse.start_command());
    write_text(own + "/mevra.cfg", cfg);
    // A second --init keeps the edited file.
    ASSERT_EQ(run_mevra({"--init", own}, &out), 0) << out;
    EXPECT_EQ(read_text(own + "/mevra.cfg"), cfg);

    RunResult started = server.run({"-s", own}, false);
    ASSERT_EQ(started.status, 0) << started.output;
    CtlResult status = run_ctl({"--root", own, "status"});
    ASSERT_EQ(status.status, 0) << status.err;

    std::string folder = server.path("music/Tone Band - Two Tones");
    ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    write_text(folder + "/01 - Low.wav", tone_wav(1000, 4));
    write_text(folder + "/02 - High.wav", tone_wav(1700, 4));
    MonitorRecorder recorder;
    ASSERT_TRUE(recorder.start(server.path("rec.raw")));
    Client listener = server.client();
    CtlResult imported = run_ctl({"--root", own, "import", folder});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_TRUE(server.exists("own/root/Media/0001_01.wav"));

    // The DJ, started with -s on an empty catalogue, picks from the album
    // once it arrives: a tone of it reaches the sink.
    auto now = listener.wait_for(PLIST_NOW, 30000);
    ASSERT_TRUE(now) << read_text(own + "/mevra.log");
    EXPECT_EQ(now->p2, 1) << "a track of the imported album";
    auto runs = tone_runs(recorder.stop_after(44100 * 2));
    auto heard = tones_heard(runs, {1000, 1700});
    ASSERT_FALSE(heard.empty()) << describe(runs) << read_text(own + "/mevra.log");
    EXPECT_TRUE(heard[0] == 1000 || heard[0] == 1700) << describe(runs);
    status = run_ctl({"--root", own, "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("Tone Band"), std::string::npos) << status.out;
}

TEST(Foreground, TheStartedProcessIsTheMasterAndSigtermEndsItCleanly)
{
    ServerRoot server;
    server.write_config();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execl(MEVRA_BINARY, MEVRA_BINARY, "--foreground", server.root().c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    bool up = server.wait_for_log("Started Master", 10000);
    int status = 0;
    pid_t ended = waitpid(pid, &status, WNOHANG);
    if (!up || ended != 0) kill(-pid, SIGKILL);
    ASSERT_TRUE(up) << server.log();
    ASSERT_EQ(ended, 0) << "the started process ended: it forked into the background";
    std::string comm = read_text("/proc/" + std::to_string(pid) + "/comm");
    EXPECT_EQ(comm, server.name().substr(0, 5) + " Master\n");
    CtlResult answer = run_ctl(at(server.port(), {"status"}));
    EXPECT_EQ(answer.status, 0) << answer.err;
    kill(pid, SIGTERM);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a stop by the service manager is no failure to restart after";
}

}  // namespace
