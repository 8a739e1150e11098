// A small protocol client for end-to-end tests: sends messages in the wire
// format and reads the server's answers with the same framing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mevra_test {

struct Reply {
    uint64_t code = 0;
    int64_t p1 = 0, p2 = 0, p3 = 0;
    std::string text;
};

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&& other) noexcept;

    // Connects to host:port; false when refused.
    bool connect(int port, const std::string& host = "127.0.0.1");
    void close();
    int fd() const { return fd_; }

    // Sends one message (header and text).  False when the write failed.
    bool send(uint64_t code, int64_t p1, int64_t p2, int64_t p3, const std::string& text = "");
    bool send_raw(const std::string& bytes);

    // Greets the server and returns the reply's p1 (descriptor * 256), -1 on failure.
    int64_t greet(int timeout_ms = 5000);

    // The next message, or nothing when none arrives in time or the server closed.
    std::optional<Reply> read(int timeout_ms = 5000);

    // The next message with the given code; other messages are passed over.
    std::optional<Reply> wait_for(uint64_t code, int timeout_ms = 5000);

    // True when the server closes the connection within the time (data is discarded).
    bool wait_closed(int timeout_ms = 5000);

    // True when nothing at all arrives within the time.
    bool silent_for(int timeout_ms);

    // True once the server has closed the connection.
    bool closed() const { return eof_; }

private:
    bool fill(int timeout_ms);  // reads more bytes into buf_
    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

}  // namespace mevra_test
