// In-process fixture for unit tests of handlers: a fresh temporary working
// directory holding the server's directory tree, the event log pointed into
// it, an empty album table on a Master, and fake client connections over
// socket pairs whose far ends the test reads.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness/client.h"

namespace mevra_test {

class WorkDir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Puts a connection into the next client slot; returns the test's end.
    int add_client();
    // The next message that arrived at the test's end fd, if one came in time.
    std::optional<Reply> next_message(int fd, int timeout_ms = 200) const;

    // Files, relative to the working directory.
    void write(const std::string& rel, const std::string& content) const;
    std::string read(const std::string& rel) const;
    bool exists(const std::string& rel) const;
    std::vector<std::string> names(const std::string& dir) const;  // sorted, without . and ..
    std::string log() const;

    std::string dir_;

private:
    std::string old_cwd_;
    std::vector<int> peers_;
};

}  // namespace mevra_test
