// Client slots over socket pairs for tests of the send layer: the server's
// ends stand in the client table, the tests read the far ends.  Each test
// starts with a fresh table and an event log in a temporary file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "server/log.h"
#include "server/service.h"
#include "server/startup.h"

template <int N>
class ClientPairs : public ::testing::Test {
protected:
    // send_buffer > 0 makes the server's ends that small, so that a client
    // that does not read fills its socket quickly.
    void open_pairs(int send_buffer = 0)
    {
        memset(clients, 0, sizeof clients);
        console_fd = 0;
        master = 1;
        for (int i = 0; i < N; ++i) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pairs_[i]), 0);
            if (send_buffer > 0)
                setsockopt(pairs_[i][0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
            fcntl(pairs_[i][1], F_SETFL, O_NONBLOCK);
            clients[i] = ClientSlot{1, pairs_[i][0], 0, 0, 0};
        }
        logfile = tmpfile();
    }
    void TearDown() override
    {
        // A test may have closed one end to show a client that has gone.
        for (auto& p : pairs_)
            for (int fd : p)
                if (fd >= 0) close(fd);
        fclose(logfile);
        logfile = nullptr;
    }
    std::string log_text()
    {
        fflush(logfile);
        rewind(logfile);
        std::string s;
        char buf[512];
        while (fgets(buf, sizeof buf, logfile)) s += buf;
        return s;
    }
    int pairs_[N][2];
};
