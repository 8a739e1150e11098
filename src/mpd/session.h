// One MPD client of the gateway: its bytes in and out, the command list it
// is gathering, what it waits for in idle, and the limits it lives under.
#pragma once

#include <cstdint>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

// Owns a descriptor: it is closed when it is reset or its owner goes.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void reset()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct SessionLimits {
    size_t max_line = 8192;               // bytes of one command line
    size_t max_list_bytes = 2u << 20;     // bytes of one command list
    size_t pause_reading_at = 1u << 20;   // output waiting: no more commands are read
    size_t max_output = 64u << 20;        // output waiting: the client is dropped
    int stall_ms = 30000;                 // output waiting with none taken: dropped
};

struct Session {
    OwnedFd fd;
    uint64_t number = 0;              // for the log
    std::string in;                   // received, not yet taken
    std::string out;                  // to send; out_at of it is sent
    size_t out_at = 0;
    int64_t stalled_since = 0;        // steady ms since the output last moved
    bool closing = false;             // close once the output is sent

    enum class List { none, plain, ok } list = List::none;
    std::vector<std::string> list_lines;
    size_t list_bytes = 0;

    bool idling = false;
    unsigned idle_mask = 0;           // the subsystems it waits for
    unsigned pending = 0;             // changes not yet reported by idle

    unsigned tags = ~0u;              // the tags its songs carry (tagtypes)
    size_t binary_limit = 8192;       // bytes of one binary chunk

    size_t waiting_output() const { return out.size() - out_at; }
};
