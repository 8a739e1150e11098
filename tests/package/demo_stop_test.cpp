// scripts/demo.sh stop ends what the demo started, and only that: its
// server with every child, its web gateway, and the sound server it started
// because none answered; another server and another sound server go on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "harness/proc_files.h"
#include "harness/pulse_fixture.h"
#include "harness/server_root.h"

using namespace mevra_test;

namespace {

// Live processes whose command line begins with prefix, or that work in dir.
std::vector<int> demo_processes(const std::string& prefix, const std::string& dir)
{
    std::vector<int> found;
    for (int pid : proc_pids()) {
        ProcStat st{};
        if (!proc_stat(pid, st) || st.state == 'Z') continue;
        std::string cmd = proc_file(pid, "cmdline");
        if (cmd.compare(0, prefix.size(), prefix) == 0 || proc_cwd(pid) == dir) found.push_back(pid);
    }
    return found;
}

bool alive(int pid)
{
    ProcStat st{};
    return pid > 0 && proc_stat(pid, st) && st.state != 'Z';
}

int pid_in(const std::string& path)
{
    std::ifstream in(path);
    int pid = 0;
    in >> pid;
    return pid;
}

// Waits until none of the processes lives; the demo's server ends its
// children as it goes, which may take a moment after it has gone itself.
bool all_gone(const std::string& prefix, const std::string& dir, std::vector<int>& left)
{
    for (int i = 0; i < 200; ++i) {
        left = demo_processes(prefix, dir);
        if (left.empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(DemoStop, EndsWhatTheDemoStartedAndNothingElse)
{
    PulseServer bystander_sound;
    ASSERT_TRUE(bystander_sound.start());
    ServerRoot bystander;
    ASSERT_TRUE(bystander.start()) << bystander.failure();

    // A home of its own with no sound server in it, so the demo starts one.
    ServerRoot place;  // its root for the files, its port for the demo
    PortLease web_port, identify_port;
    std::string home = place.path("home"), run = place.path("home/run"), root = place.path("home/demo");
    mkdir(home.c_str(), 0700);
    mkdir(run.c_str(), 0700);
    const std::string name = "Dstop";
    std::string env = "env -u PULSE_SERVER HOME='" + home + "' XDG_RUNTIME_DIR='" + run +
                      "' MEVRA_DEMO_ROOT='" + root + "' MEVRA_DEMO_PORT=" + std::to_string(place.port()) +
                      " MEVRA_DEMO_NAME=" + name + " MEVRA_WEB_LISTEN=127.0.0.1:" +
                      std::to_string(web_port.port()) + " MEVRA_DEMO_IDENTIFY_PORT=" +
                      std::to_string(identify_port.port()) + " MEVRA_DEMO_BIN='" + MEVRA_BUILD_DIR + "' ";
    std::string demo = std::string(MEVRA_SOURCE_DIR) + "/scripts/demo.sh";
    ASSERT_EQ(system((env + demo + " >'" + place.path("demo.out") + "' 2>&1").c_str()), 0)
        << place.read_file("demo.out");

    int web = pid_in(root + "/demo-pids/mevra-web"), sound = pid_in(root + "/demo-pids/pulseaudio"),
        identify = pid_in(root + "/demo-pids/identify");
    std::vector<int> server = demo_processes(name + " ", root);
    EXPECT_TRUE(alive(web)) << place.read_file("demo.out");
    EXPECT_TRUE(alive(sound)) << "the demo started a sound server: " << place.read_file("demo.out");
    EXPECT_TRUE(alive(identify)) << "the demo's identification server: " << place.read_file("demo.out");
    EXPECT_FALSE(server.empty()) << place.read_file("demo.out");

    int status = system((env + demo + " stop >'" + place.path("stop.out") + "' 2>&1").c_str());
    EXPECT_EQ(status, 0) << place.read_file("stop.out");
    std::vector<int> left;
    if (!all_gone(name + " ", root, left)) {
        for (int pid : left) kill(pid, SIGKILL);
        ADD_FAILURE() << left.size() << " processes of the demo's server are left: " << place.read_file("stop.out");
    }
    EXPECT_FALSE(alive(web)) << "the gateway is left: " << place.read_file("stop.out");
    EXPECT_FALSE(alive(sound)) << "the sound server is left: " << place.read_file("stop.out");
    EXPECT_FALSE(alive(identify)) << "the identification server is left: " << place.read_file("stop.out");
    if (alive(identify)) kill(identify, SIGKILL);
    if (alive(web)) kill(web, SIGKILL);
    if (alive(sound)) kill(sound, SIGKILL);

    EXPECT_FALSE(bystander.server_pids().empty()) << "another server was stopped";
    EXPECT_TRUE(bystander_sound.answers()) << "another sound server was stopped";
}

}  // namespace
