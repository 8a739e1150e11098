// Unit tests of the playlist requests: the working directory with an album
// table filled in memory and two fake clients, the sender of the requests
// and a bystander that sees only the broadcasts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness/client.h"
#include "harness/work_dir.h"
#include "playlists/chain.h"

namespace mevra_test {

// One entry of a fixture playlist.
struct Entry {
    int album_no, track_no;
    int64_t age;  // seconds before now the entry was added
};

class PlaylistDir : public WorkDir {
protected:
    void SetUp() override;
    void TearDown() override;

    // Album n with tracks 1..tracks: artist "Artist n", title "Song n.t", "03:0t".
    void make_album(int n, int tracks);

    // A playlist file of entry lines stamped now - age.
    void write_list(const std::string& name, const std::vector<Entry>& entries) const;
    // The album/track pairs of a playlist file's entries, in order.
    std::vector<std::pair<int, int>> tracks_of(const std::string& name) const;
    std::vector<std::pair<int, int>> chain_tracks(const ChainNode* head) const;

    // Sends a request as the sender; the reply fields are in last_ afterwards.
    int request(int code, int64_t p2, int64_t p3, const std::string& text, bool from_client = true);
    std::optional<Reply> to_sender(int timeout_ms = 100) const { return next_from(sender_, timeout_ms); }
    std::optional<Reply> to_bystander(int timeout_ms = 100) const
    {
        return next_from(bystander_, timeout_ms);
    }
    std::optional<Reply> next_from(int fd, int timeout_ms = 100) const  // fd: sender_ or bystander_
    {
        return next_message(fd, timeout_ms);
    }

    int sender_ = -1, bystander_ = -1;  // the test's ends
    int64_t now_ = 0;
};

}  // namespace mevra_test
