// A temporary working directory with the album directories, the event log
// pointed into it, an empty album table and one fake client connection whose
// other end the test reads broadcasts from.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "catalogue/album.h"
#include "harness/client.h"

namespace mevra_test {

class CatalogueDir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void write(const std::string& rel, const std::string& content) const;
    std::string read(const std::string& rel) const;
    bool exists(const std::string& rel) const;
    std::vector<std::string> names(const std::string& dir) const;  // sorted
    std::string log() const;

    // The next message the fake client received, if one arrived in time.
    std::optional<Reply> broadcast(int timeout_ms = 200);

    std::string dir_;
    std::string old_cwd_;
    int peer_ = -1;
};

// The three lines of one album entry as the album file holds them.
std::string entry_lines(const std::string& artist, const std::string& title,
                        const std::string& third);
// An album of the given number of tracks; track t is titled "Song t".
std::string album_text(int tracks, int online = 1);

}  // namespace mevra_test
