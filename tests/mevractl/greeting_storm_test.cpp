// mevractl's greeting under a storm of broadcasts: while other clients
// edit the queue as fast as the server answers them, every edit is
// broadcast to every connection the server has accepted, greeted or not,
// and so reaches a starting mevractl ahead of its greeting's answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "ctl_runner.h"
#include "harness/server_root.h"
#include "harness/tones.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

// Clients that add a track of album 1 to the queue and delete it again,
// each its own track, until they are stopped.
class QueueEditors {
public:
    QueueEditors(ServerRoot& server, int editors)
    {
        for (int i = 0; i < editors; ++i) clients_.push_back(server.client());
        for (int track = 1; track <= editors; ++track)
            threads_.emplace_back([this, track] { edit(clients_[static_cast<size_t>(track - 1)], track); });
    }
    ~QueueEditors()
    {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    long edits() const { return edits_; }
    // Waits until every editor is under way.
    bool wait_started()
    {
        for (int i = 0; i < 10000 && edits_ < 2 * static_cast<long>(threads_.size()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return edits_ >= 2 * static_cast<long>(threads_.size());
    }

private:
    void edit(Client& c, int track)
    {
        while (!stop_) {
            for (uint64_t code : {PLIST_ADD, PLIST_DELETE}) {
                if (!c.send(code, 0, 1, track, "current.lst") || !c.wait_for(code)) return;
                ++edits_;
            }
        }
    }
    std::vector<Client> clients_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<long> edits_{0};
};

TEST(GreetingStorm, EveryStatusIsAnsweredWhileOthersEditTheQueue)
{
    ServerRoot server;
    server.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", 2));
    ASSERT_TRUE(server.start()) << server.failure();
    constexpr int runs = 200, at_once = 8;
    int answered = 0;
    std::string first_failure;
    long edits_before;
    {
        QueueEditors editors(server, 2);
        ASSERT_TRUE(editors.wait_started());
        edits_before = editors.edits();
        for (int started = 0; started < runs; started += at_once) {
            std::vector<std::unique_ptr<CtlProcess>> batch;
            for (int i = 0; i < at_once; ++i) {
                batch.push_back(std::make_unique<CtlProcess>());
                ASSERT_TRUE(batch.back()->start(at(server.port(), {"status"})));
            }
            for (auto& ctl : batch) {
                int status = ctl->wait(60000);
                if (status == 0)
                    ++answered;
                else if (first_failure.empty())
                    first_failure = "exit " + std::to_string(status) + ": " + ctl->err();
            }
        }
        EXPECT_GT(editors.edits(), edits_before) << "the storm went on throughout";
    }
    EXPECT_EQ(answered, runs) << first_failure;
}

}  // namespace
