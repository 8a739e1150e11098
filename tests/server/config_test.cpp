/*
 * Checks key lookup in mevra.cfg, the playing mode names and the command line, mostly by tables of
 * input and expected result. The lookups take no path, so the fixture moves the process into a new
 * directory and the tests put their file there. A lookup after a second write sees the new text,
 * so one test can go through several files. The mode and command line tests use no file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "server/config.h"
#include "server/startup.h"

namespace {

// Runs each lookup in a fresh directory holding only the given mevra.cfg.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so the template is a writable array, not a pointer
        // to a literal.
        char tmpl[] = "/tmp/mevra-cfg-XXXXXX";
        dir_ = mkdtemp(tmpl);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override
    {
        // rmdir removes an empty directory only, so the file goes first. Where a test has already
        // removed it, this unlink fails without effect.
        unlink((dir_ + "/mevra.cfg").c_str());
        rmdir(dir_.c_str());
    }
    void write(const std::string& text)
    {
        // The temporary stream closes at the end of the statement, so the text is on file before
        // the next lookup.
        std::ofstream(dir_ + "/mevra.cfg", std::ios::trunc) << text;
    }
    std::string dir_;
};

TEST_F(ConfigFile, SyntaxOfKeysValuesAndComments)
{
    // A # among the first two characters of a value belongs to it (#1, a#b); from the third on it
    // starts a comment (ab#c gives ab). Blanks are dropped before a comment but kept at a line's
    // end. A key matches as a mere prefix, so MASTER_SERVER finds MASTER_SERVER_B and yields the
    // rest, and the first match wins.
    static const struct {
        const char* file;
        const char* key;
        const char* expected;
    } cases[] = {
        {"TIMEOUT=600\n", "TIMEOUT", "600"},
        {"timeout = 600\n", "TIMEOUT", "600"},
        {"TIMEOUT 600\n", "TIMEOUT", "600"},
        {"TIMEOUT==600\n", "TIMEOUT", "600"},
        {"  \tTIMEOUT = 600\n", "TIMEOUT", "600"},
        {"CD_DRIVE = /dev/cdrom    # the drive\n", "CD_DRIVE", "/dev/cdrom"},
        {"CD_DRIVE = /dev/cdrom  \n", "CD_DRIVE", "/dev/cdrom  "},
        {"SERVER_NAME = #1\n", "SERVER_NAME", "#1"},
        {"SERVER_NAME = a#b\n", "SERVER_NAME", "a#b"},
        {"SERVER_NAME = ab#c\n", "SERVER_NAME", "ab"},
        {"MASTER_SERVER_B = x\nMASTER_SERVER = y\n", "MASTER_SERVER", "_B = x"},
        {"# MASTER_PORT = 1\n\n   \nMASTER_PORT = 2\n", "MASTER_PORT", "2"},
        {"MASTER_PORT = 1\nMASTER_PORT = 2\n", "MASTER_PORT", "1"},
        {"LOOPBACK = last", "LOOPBACK", "last"},
        {"LOOPBACK\n", "LOOPBACK", ""},
        {"OTHER = 1\n", "LOOPBACK", ""},
    };
    for (const auto& c : cases) {
        write(c.file);
        EXPECT_STREQ(get_cfg_item(c.key, 0), c.expected) << "file: " << c.file;
    }
}

TEST_F(ConfigFile, LineLongerThanTheBufferIsTakenInPieces)
{
    // The tail of an over-long line reads as a line of its own.
    write("X = " + std::string(1019, 'a') + "KEY = tail\n");
    // "X = " and 1019 letters make 1023 characters, so KEY begins the next piece; one letter more
    // or less and it would not.
    EXPECT_STREQ(get_cfg_item("KEY", 0), "tail");
}

TEST_F(ConfigFile, IntegerKeysAndDefaults)
{
    // Leading digits count and the rest is ignored: 1x gives 1, abc gives 0.
    write("TIMEOUT 0\nTRACK_LINKING = 1x\nTRACKS_TO_CHECK = abc\n");
    EXPECT_EQ(cfg_integer("TIMEOUT"), 0);
    EXPECT_EQ(cfg_integer("TRACK_LINKING"), 1);
    EXPECT_EQ(cfg_integer("TRACKS_TO_CHECK"), 0);
    EXPECT_STREQ(cfg_or("CDPARANOIA", default_cdparanoia), "/usr/bin/cdparanoia");
    EXPECT_TRUE(cfg_nfs_mounts());
    write("NFS_MOUNTS = no\n");
    EXPECT_FALSE(cfg_nfs_mounts());
}

TEST_F(ConfigFile, MissingRequiredKeyEndsTheProcess)
{
    write("SERVER_MODE = master\n");
    // EXPECT_EXIT runs the lookup in a child process, so its exit does not end the test run.
    EXPECT_EXIT(get_cfg_item("MASTER_PORT", 1), ::testing::ExitedWithCode(1),
                "Configuration error: \"MASTER_PORT\"");
    // Without the file even an optional key, flag 0, ends the process.
    unlink("mevra.cfg");
    EXPECT_EXIT(get_cfg_item("MASTER_PORT", 0), ::testing::ExitedWithCode(1),
                "Cannot open configuration file - No such file or directory");
}

TEST(PlayingMode, NamesSelectTheirIndex)
{
    static const struct {
        const char* name;
        int index;
    } cases[] = {{"jukebox", 2}, {"Play-Mixed", 6}, {"CONSOLE", 1}, {"nonsense", 0}, {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(play_mode_index(c.name), c.index) << c.name;
}

TEST(CommandLine, OptionAndRootDirectory)
{
    static const struct {
        std::vector<std::string> args;
        int start;
        const char* root;
    } cases[] = {
        {{"mevra"}, 0, nullptr},
        {{"mevra", "-s"}, 1, nullptr},
        {{"mevra", "-S"}, 1, nullptr},
        {{"mevra", "--START"}, 1, nullptr},
        {{"mevra", "-x"}, 0, nullptr},
        {{"mevra", "-x", "/r"}, 0, "/r"},
        {{"mevra", "-s", "/r", "extra"}, 1, "/r"},
        {{"mevra", "/r"}, 0, "/r"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> copy = c.args;
        std::vector<char*> argv;
        // The loop variable is a reference so that the pointers lead into copy, which outlives the
        // call.
        for (auto& a : copy) argv.push_back(a.data());
        CommandLine cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(cl.start, c.start) << c.args.size();
        if (c.root)
            EXPECT_STREQ(cl.root, c.root);
        else
            EXPECT_EQ(cl.root, nullptr);
    }
}

TEST(CommandLine, RootFromEnvironmentOrProgramPath)
{
    char buf[256];
    // The environment wins; otherwise the program path is cut at its last slash, and an empty or
    // missing directory part gives null.
    EXPECT_STREQ(default_root("/env", "./bin/server", buf, sizeof buf), "/env");
    EXPECT_STREQ(default_root(nullptr, "./bin/server", buf, sizeof buf), "./bin");
    EXPECT_EQ(default_root(nullptr, "server", buf, sizeof buf), nullptr);
    EXPECT_EQ(default_root(nullptr, "/server", buf, sizeof buf), nullptr);
}

}  // namespace
