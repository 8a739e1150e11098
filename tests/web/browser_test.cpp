// The page itself, in a headless Chromium driven by Selenium
// (browser_tests.py): each case against a real server and a real gateway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/pulse_fixture.h"
#include "harness/sim_drive.h"
#include "harness/tones.h"
#include "web/web_fixture.h"

namespace mevra_test {
namespace {

using Clock = std::chrono::steady_clock;

// Each test here sets up a server folder, starts the server and a gateway pointed at its port, and
// then hands one named case to a Python script that drives the browser. The script's exit status
// is the verdict and its output is the failure text. Albums, media files and settings are written
// before start(), and browse() comes last because it needs the gateway's address. The script asks
// for a server stop or restart by making files in a folder both sides know.
const char* const hostile = "<script>__pwned=1</script><img src=x onerror=__pwned=2>";

// Gives three lines for the album and three for each track, so two tracks make nine lines. The
// duration goes only into the track entries; the album's own third line stays at 01:00 whatever
// the tracks add up to.
std::string album_file(const std::string& artist, const std::string& title,
                       const std::vector<std::string>& tracks, const char* duration = "00:20")
{
    std::string text = artist + "\n" + title + "\n01:00 - 00000000 0 00000000 0\n";
    for (const auto& t : tracks) text += artist + "\n" + t + "\n" + duration + " - 00000000 1 00000000 0\n";
    return text;
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class WebBrowser : public ::testing::Test {
protected:
    void catalogue(const char* duration = "00:20")
    {
        root.write_file("Data/cd0001", album_file("Demo Ensemble", "Tones in C", {"Tone C3", "Tone E3", "Tone G3"}, duration));
        root.write_file("Data/cd0002", album_file("Test Pattern", "Fifths", {"Tone D3", "Tone A3"}));
        // The markup stands in the artist, the title and the track. The hostile text has two forms
        // because a script element put in through innerHTML does not run, while an image that
        // fails to load still fires its onerror.
        root.write_file("Data/cd0003", album_file("<b>Bold</b>", hostile, {hostile}));
    }

    // Titles as long as a catalogue holds, for the phone.
    void long_titles()
    {
        root.write_file("Data/cd0004", album_file("The Extraordinarily Long Named Philharmonic Orchestra of the North",
                                                  "Symphonic Variations on a Theme That Never Ends, Live",
                                                  {"A Very Long Movement Title That Goes On And On Forever More",
                                                   "Second Movement: Allegro ma non troppo, with all the repeats"}));
    }

    // The server goes first, since the gateway is built with its port.
    void start(std::vector<std::string> gateway_args = {})
    {
        ASSERT_TRUE(root.start()) << root.failure();
        web = std::make_unique<WebGateway>(root.port(), std::move(gateway_args));
        ASSERT_TRUE(web->start()) << web->failure();
    }

    // Runs one case of browser_tests.py; for the case that needs it, stops
    // and starts the server when the script asks (a file in the sync folder).
    void browse(const std::string& name)
    {
        // execl does not search PATH, so MEVRA_PYTHON has to hold a path and not a bare command
        // name.
        const char* python = getenv("MEVRA_PYTHON") ? getenv("MEVRA_PYTHON") : "/usr/bin/python3";
        int out[2];
        // With O_CLOEXEC the script does not inherit the pipe's own two descriptors. The copies
        // that dup2 makes on 1 and 2 lack the flag and stay open across the exec.
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            execl(python, python, MEVRA_BROWSER_SCRIPT, name.c_str(), web->url().c_str(), sync.path.c_str(),
                  nullptr);
            // Reached only when execl fails. _exit keeps the forked copy from running the test
            // program's exit handlers, and 127 makes the parent's status check fail.
            _exit(127);
        }
        // The parent must drop its write end, or read would never report the end of the output and
        // the loop would run to its deadline.
        close(out[1]);
        std::string output;
        bool stopped = false, started = false;
        auto deadline = Clock::now() + std::chrono::seconds(150);
        for (;;) {
            // The 100 ms limit lets the sync files and the deadline be looked at while the script
            // is silent. A closed pipe also wakes poll, and read then returns 0 and ends the loop.
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[4096];
                ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0) break;
                output.append(buf, static_cast<size_t>(n));
            }
            if (!stopped && exists(sync.path + "/stop")) {
                root.stop();
                stopped = true;
            }
            // A start file counts only after a stop, and each of the two happens at most once in a
            // case.
            if (stopped && !started && exists(sync.path + "/start")) {
                ASSERT_TRUE(root.start()) << root.failure();
                started = true;
            }
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                output += "\n(the browser case ran out of time)";
                break;
            }
        }
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // A script killed at the deadline did not exit normally, so WIFEXITED is false and the
        // case fails with the output gathered so far.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    }

    // Members are destroyed in reverse order, so the gateway goes before the server it talks to.
    ServerRoot root;
    std::unique_ptr<WebGateway> web;
    TempDir sync;
};

TEST_F(WebBrowser, SearchAddAndSeeItInAnotherBrowser)
{
    catalogue();
    start();
    browse("search_add_and_see_it_in_another_browser");
}

TEST_F(WebBrowser, ReorderSeenEverywhere)
{
    catalogue();
    start();
    browse("reorder_seen_everywhere");
}

TEST_F(WebBrowser, CatalogueTextIsShownAsTextAndRunsNothing)
{
    catalogue();
    start();
    browse("catalogue_text_is_shown_as_text");
}

TEST_F(WebBrowser, SaysWhenTheServerIsGoneAndWhenItIsBack)
{
    catalogue();
    start();
    browse("says_when_the_server_is_gone");
}

TEST_F(WebBrowser, OnAPhoneEveryViewFitsAndEveryControlTakesAThumb)
{
    catalogue();
    long_titles();
    // The drive is set up and named in the settings before start(), so the server finds it there
    // from the beginning.
    SimulatedDrive drive(root.path("drive"));
    root.set("CD_DRIVE", drive.dir());
    drive.insert_tracks({20, 30});
    start();
    browse("phone_views_fit_a_thumb");
}

TEST_F(WebBrowser, ArtPauseAndResumeVolumeAndTheLockScreen)
{
    PulseServer pulse;
    ASSERT_TRUE(pulse.start());
    catalogue("00:30");
    for (int t = 1; t <= 3; ++t) {
        char name[32];
        snprintf(name, sizeof name, "Media/0001_%02d.wav", t);
        root.write_file(name, tone_wav(220, 30, 32000));
    }
    start();
    browse("art_pause_volume_and_the_lock_screen");
}

TEST_F(WebBrowser, InstallableWithAThemeThatFollowsTheSystem)
{
    catalogue();
    start();
    browse("installable_with_a_theme_that_follows_the_system");
}

TEST_F(WebBrowser, AsksThePinOnceAndKeepsIt)
{
    catalogue();
    start({"--pin", "4711"});
    browse("asks_the_pin_once");
}

TEST_F(WebBrowser, AGuestOfThePartyMayOnlySearchAndQueue)
{
    catalogue();
    start({"--pin", "4711", "--party"});
    browse("a_guest_may_only_queue");
}

TEST_F(WebBrowser, PlaySkipPauseAndTheKeysFromThePage)
{
    PulseServer pulse;
    ASSERT_TRUE(pulse.start());
    catalogue("00:30");
    // These are the rounded pitches in hertz of C3, E3 and G3, the titles of album 1's tracks.
    // Track t takes pitches[t - 1], so Media/0001_02.wav sounds at 165.
    const double pitches[] = {131, 165, 196};
    for (int t = 1; t <= 3; ++t) {
        char name[32];
        snprintf(name, sizeof name, "Media/0001_%02d.wav", t);
        // Loud tones fade out quickly when skipped.
        root.write_file(name, tone_wav(pitches[t - 1], 30, 32000));
    }
    start();
    browse("skip_pause_and_keys");
}

}  // namespace
}  // namespace mevra_test
