// Real MPD clients that nobody here wrote, against the gateway and a real
// server: mpc, python-mpd and ncmpcpp (driven in tmux).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "mpd/mpd_fixture.h"

namespace mevra_test {
namespace {

using Clock = std::chrono::steady_clock;

// Runs check until it holds or the time is up; true when it held.  The
// events waited for here come from the player, which runs at its own pace.
bool eventually(const std::function<bool()>& check, int timeout_ms = 60000)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return check();
}

TEST(MpdClients, PythonMpdGetsTheRepliesAndErrorsOfItsCommands)
{
    MpdJukebox box;
    ASSERT_TRUE(box.start()) << box.failure();
    ProgramRun run = run_program({"/usr/bin/python3", MEVRA_MPD_PYTHON_TESTS, std::to_string(box.port())}, 120000);
    EXPECT_EQ(run.status, 0) << run.out << run.err << box.gateway->log();
}

}  // namespace
}  // namespace mevra_test
