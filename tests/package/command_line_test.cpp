// The server's command line: the options a user and a service manager give
// (--foreground, --help, --version, --init DIR) stand before or after the
// one old-style option, which keeps its meaning, and the example
// configuration takes its new root in MASTER_ROOT alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/example_config.h"
#include "server/startup.h"

namespace {

TEST(CommandLine, ServiceAndInitOptionsBesideTheOldOne)
{
    static const struct {
        std::vector<std::string> args;
        int start, foreground, help, version;
        const char* init;
        const char* root;
    } cases[] = {
        {{"mevra", "--foreground", "-s", "/r"}, 1, 1, 0, 0, nullptr, "/r"},
        {{"mevra", "-s", "--foreground", "/r"}, 1, 1, 0, 0, nullptr, "/r"},
        {{"mevra", "--foreground", "/r"}, 0, 1, 0, 0, nullptr, "/r"},
        {{"mevra", "--help"}, 0, 0, 1, 0, nullptr, nullptr},
        {{"mevra", "-h"}, 0, 0, 1, 0, nullptr, nullptr},
        {{"mevra", "--version"}, 0, 0, 0, 1, nullptr, nullptr},
        {{"mevra", "--init", "/new"}, 0, 0, 0, 0, "/new", nullptr},
        {{"mevra", "--init"}, 0, 0, 0, 0, "", nullptr},
        // The old rule stands: one option first, any other dash word after
        // it is the root, and words after the root are ignored.
        {{"mevra", "-s", "-x"}, 1, 0, 0, 0, nullptr, "-x"},
        {{"mevra", "-x", "--foreground"}, 0, 1, 0, 0, nullptr, nullptr},
        {{"mevra", "-S", "/r", "--foreground"}, 1, 0, 0, 0, nullptr, "/r"},
        {{"mevra", "--Start", "/r"}, 1, 0, 0, 0, nullptr, "/r"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> copy = c.args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        CommandLine cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(cl.start, c.start) << line;
        EXPECT_EQ(cl.foreground, c.foreground) << line;
        EXPECT_EQ(cl.help, c.help) << line;
        EXPECT_EQ(cl.version, c.version) << line;
        if (c.init)
            EXPECT_STREQ(cl.init, c.init) << line;
        else
            EXPECT_EQ(cl.init, nullptr) << line;
        if (c.root)
            EXPECT_STREQ(cl.root, c.root) << line;
        else
            EXPECT_EQ(cl.root, nullptr) << line;
    }
}

TEST(ExampleConfig, OnlyMasterRootTakesTheNewRoot)
{
    std::string example = example_config;
    std::string made = example_config_for("/srv/music root");
    size_t at = example.find("\nMASTER_ROOT = /var/lib/mevra\n");
    ASSERT_NE(at, std::string::npos) << "the example is set up for the package's root";
    std::string expected = example;
    expected.replace(at, strlen("\nMASTER_ROOT = /var/lib/mevra\n"), "\nMASTER_ROOT = /srv/music root\n");
    EXPECT_EQ(made, expected);
}

}  // namespace
