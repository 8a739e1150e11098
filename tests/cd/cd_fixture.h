// Unit tests of the CD handlers in-process: the working directory with a
// simulated drive, the CD socket pairs (the test plays the children on
// their far ends), the stand-in programs and a CD drive configured.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/sim_drive.h"
#include "harness/work_dir.h"
#include "server/message.h"

namespace mevra_test {

class CdDir : public WorkDir {
protected:
    void SetUp() override;
    void TearDown() override;

    // mevra.cfg with the drive, the stand-ins and extra lines.
    void write_config(const std::string& extra = "");
    // Album n of the given track durations ("mm:ss"), with disc id id,
    // loaded in memory and written to Data/.  online: the ripped tracks.
    void make_album(int n, const std::vector<std::string>& durations, int64_t id,
                    const std::vector<int>& online = {});
    // The queue current.lst with these tracks.
    void write_queue(const std::vector<std::pair<int, int>>& tracks);
    std::vector<std::pair<int, int>> queue() const;
    // The disc reported ready as CD_READY would leave it.
    void disc_ready(int64_t id, int tracks);
    // A message from one of the children's socket pairs (its control end).
    Message& from_child(int code, int fd, int64_t p2 = 0, int64_t p3 = 0, const char* text = "");
    // A message from a client.
    Message& from_client(int code, int64_t p2 = 0, int64_t p3 = 0, const char* text = "");
    // The next message sent to the client, skipping codes not wanted.
    std::optional<Reply> wait_client(int code, int timeout_ms = 500);
    // Every message the client has been sent by now.
    std::vector<Reply> drain_client(int timeout_ms = 50);
    // Waits for the lookup child identify_cd started and takes its end as
    // the service loop does.
    void finish_lookup();
    // Kills and reaps whatever ripper the test started.
    void end_ripper();

    SimulatedDrive* drive_ = nullptr;
    int client_ = -1;       // the test's end of a client connection
    int client_fd_ = -1;    // the server's end, the origin of its messages
    Message msg_{};
};

}  // namespace mevra_test
