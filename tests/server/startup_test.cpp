/*
 * Runs the server program against a scratch root directory and checks what a start prints, which
 * status it ends with, and which files and processes it leaves behind. A test sets keys and files
 * in a ServerRoot first and then calls write_config() and run(), or start() alone, since the
 * server sees only what is there when it starts. run() gives the status and output of the start-up
 * process, which can be 0 although the server fails afterwards. Tests of such late failures
 * therefore ask wait_server_exit() for the server's own status.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "harness/server_root.h"
#include "server/message.h"

using mevra_test::Client;
using mevra_test::RunResult;
using mevra_test::ServerRoot;

namespace {

TEST(StartUp, OutcomesWithTheirMessagesAndStatus)
{
    static const struct {
        const char* situation;
        const char* drop_key;   // key left out of mevra.cfg, or nullptr
        const char* mode;
        int status;
        const char* message;
    } cases[] = {
        {"standalone ends at once", "MASTER_SERVER", "Standalone", 0, ""},
        {"first missing required key is reported", "LOOPBACK", "master", 1,
         "Configuration error: \"LOOPBACK\"\n"},
        {"keys are checked in order", "MASTER_PORT", "master", 1,
         "Configuration error: \"MASTER_PORT\"\n"},
        {"the mode itself is required", "SERVER_MODE", "master", 1,
         "Configuration error: \"SERVER_MODE\"\n"},
        {"a master starts", nullptr, "master", 0, "\nMaster mevra server starting...\n\n"},
    };
    for (const auto& c : cases) {
        ServerRoot server(c.mode);
        if (c.drop_key) server.unset(c.drop_key);
        // This case needs two keys missing at once: with FREEDB_HOST gone as well, the message
        // must still name LOOPBACK. The empty string stands in for nullptr, from which a
        // std::string must not be built.
        if (std::string(c.drop_key ? c.drop_key : "") == "LOOPBACK") server.unset("FREEDB_HOST");
        server.write_config();
        RunResult r = server.run();
        EXPECT_EQ(r.status, c.status) << c.situation;
        EXPECT_EQ(r.output, c.message) << c.situation;
        // A log is expected only from a start that succeeds and prints something. Standalone ends
        // with 0 but an empty message, so it leaves no log, and neither do the cases with status
        // 1.
        EXPECT_EQ(server.exists("mevra.log"), c.status == 0 && *c.message) << c.situation;
    }
}

TEST(StartUp, NoConfigurationFileOrRootDirectory)
{
    // write_config() is left out on purpose, so the root exists but holds no configuration file.
    ServerRoot server;
    RunResult r = server.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Cannot open configuration file - No such file or directory\n");

    r = server.run({"-s", server.root() + "/nowhere"}, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Cannot change to directory \"" + server.root() + "/nowhere\"\n");
}

TEST(StartUp, RootFromTheEnvironment)
{
    ServerRoot server;
    server.write_config();
    RunResult r = server.run({}, false, {{"MEVRA", server.root()}});
    EXPECT_EQ(r.status, 0) << r.output;
    // The status tells only that the start-up process ended well; the greeting shows that a server
    // is really up on the port.
    Client c;
    ASSERT_TRUE(c.connect(server.port()));
    EXPECT_GT(c.greet(), 0);
}

TEST(StartUp, SecondStartFindsTheRunningServerByItsName)
{
    ServerRoot server;
    ASSERT_TRUE(server.start({"--START"})) << server.failure();
    // Linux keeps at most 15 characters of a process name. Five from the server's name and the
    // seven of " Master" make 12, so comm shows the prefix uncut.
    std::string prefix = server.name().substr(0, 5) + " Master";
    for (int pid : server.server_pids()) {
        // The path is taken from the root directory, so "../../proc" reaches /proc only while the
        // root lies no more than two levels below "/".
        std::string comm = server.read_file("../../proc/" + std::to_string(pid) + "/comm");
        EXPECT_EQ(comm, prefix + "\n");
        // The command line begins with the name and blanks where the rest
        // of argument zero was.
        std::string cmdline = server.read_file("../../proc/" + std::to_string(pid) + "/cmdline");
        // The kernel separates arguments with NUL bytes, so the text before the first one is
        // argument zero.
        std::string arg0 = cmdline.substr(0, cmdline.find('\0'));
        EXPECT_EQ(arg0.substr(0, prefix.size()), prefix);
        EXPECT_EQ(arg0.find_first_not_of(' ', prefix.size()), std::string::npos) << arg0;
        // The name is written over the old argument, so its length must still be that of the path
        // the program was started with.
        EXPECT_EQ(arg0.size(), std::string(MEVRA_BINARY).size());
    }
    // With no process found, the loop above would pass without checking anything; this count rules
    // that out.
    ASSERT_EQ(server.server_pids().size(), 1u);

    // Keys after SERVER_NAME are not looked at before the check.
    server.unset("MASTER_SERVER");
    server.write_config();
    RunResult r = server.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "\nMaster mevra server is already running.\n\n");

    // The other role is a different server.
    server.set("SERVER_MODE", "local");
    server.write_config();
    r = server.run();
    // MASTER_SERVER is still unset, so this error shows that the start got past the check for a
    // running server: the master was not taken for a local one.
    EXPECT_EQ(r.output, "Configuration error: \"MASTER_SERVER\"\n");
}

TEST(StartUp, ShortCommandLineStillShowsTheName)
{
    // Started as a bare "mevra" with the root in MEVRA: no room for the name
    // on the command line unless the server makes some.
    ServerRoot server;
    server.write_config();
    std::map<std::string, std::string> env{{"MEVRA", server.root()}};
    RunResult r = server.run({}, false, env, "mevra");
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(server.server_pids().size(), 1u);
    // The second start can find the first only by its name, so this fails if the short argument
    // zero left the name cut off.
    r = server.run({}, false, env, "mevra");
    EXPECT_EQ(r.output, "\nMaster mevra server is already running.\n\n");
}

TEST(StartUp, ArchivesThePreviousLogAndHistory)
{
    ServerRoot server;
    server.write_file("mevra.log", "old line one\nold line two\n");
    server.write_file("history.hst", "0001 01 played\n");
    ASSERT_TRUE(server.start()) << server.failure();

    auto logs = server.list_dir("Logs");
    auto history = server.list_dir("History");
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(std::regex_match(logs[0], std::regex("[0-9]{12}\\.log"))) << logs[0];
    // Both archives carry the same 12 digits, so a log and its history can be matched by file
    // name.
    EXPECT_EQ(history[0], logs[0].substr(0, 12) + ".hst");
    EXPECT_EQ(server.read_file("Logs/" + logs[0]), "old line one\nold line two\n");
    EXPECT_EQ(server.read_file("History/" + history[0]), "0001 01 played\n");
    EXPECT_EQ(server.read_file("history.hst"), "");
    EXPECT_TRUE(std::regex_search(server.log(),
                                  std::regex("^[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9:]{8} "
                                             "Started Master Mevra Server V5.00\n")))
        << server.log();
}

TEST(StartUp, NothingToArchiveAndAMissingArchiveDirectory)
{
    ServerRoot fresh;
    ASSERT_TRUE(fresh.start()) << fresh.failure();
    EXPECT_TRUE(fresh.list_dir("Logs").empty());
    // An empty history.hst is not created here; the test above expects one to be empty after
    // archiving.
    EXPECT_FALSE(fresh.exists("history.hst"));

    ServerRoot broken;
    broken.write_file("mevra.log", "old\n");
    // rmdir removes only an empty directory, so the assertion also confirms that nothing was in
    // Logs before the start.
    ASSERT_EQ(system(("rmdir " + broken.path("Logs")).c_str()), 0);
    broken.write_config();
    RunResult r = broken.run();
    EXPECT_EQ(broken.wait_server_exit(), 1);
    EXPECT_NE(r.output.find("Failed to open archive log file - No such file or directory\n"),
              std::string::npos)
        << r.output;
}

TEST(StartUp, ServiceSocketFailureEndsTheServer)
{
    ServerRoot server;
    // Names under .invalid are reserved and never resolve, so the lookup fails on every machine.
    // The reason after the dash depends on the resolver and is not compared.
    server.set("MASTER_SERVER", "no-such-host.invalid");
    server.write_config();
    RunResult r = server.run();
    EXPECT_EQ(server.wait_server_exit(), 1);
    EXPECT_NE(r.output.find("gethostbyname failed - "), std::string::npos) << r.output;
    EXPECT_TRUE(server.wait_for_log("Failed to open service on port " +
                                    std::to_string(server.port()) + "\n\n"));
}

TEST(LocalServer, GivesUpWhenItsMasterDoesNotAnswer)
{
    ServerRoot local("Local");
    local.write_config();
    RunResult r = local.run();
    EXPECT_EQ(r.status, 0) << "the start-up process itself ends well";
    std::string retry = "Connecting to master server (127.0.0.1) - Connection refused; trying again\n";
    std::string expected = "\nLocal mevra server starting...\n\n";
    // Each of the four refused attempts prints the line, the last one too, before the server gives
    // up. The whole output is compared, so one attempt more or less fails the test.
    for (int i = 0; i < 4; ++i) expected += retry;
    expected += "\n   Cannot connect to master server; giving up\n";
    EXPECT_EQ(r.output, expected);
    EXPECT_EQ(local.wait_server_exit(), 1);
}

}  // namespace
