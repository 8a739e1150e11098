// Unit tests of the album table and its requests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "catalogue/album.h"
#include "harness/client.h"
#include "harness/work_dir.h"

namespace mevra_test {

// The working directory with one fake client that receives the broadcasts.
class CatalogueDir : public WorkDir {
protected:
    void SetUp() override;

    // The next message the fake client received, if one arrived in time.
    std::optional<Reply> broadcast(int timeout_ms = 200) { return next_message(peer_, timeout_ms); }

    int peer_ = -1;
};

// The three lines of one album entry as the album file holds them.
std::string entry_lines(const std::string& artist, const std::string& title,
                        const std::string& third);
// An album of the given number of tracks; track t is titled "Song t".
std::string album_text(int tracks, int online = 1);

}  // namespace mevra_test
