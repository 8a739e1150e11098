// A client's connection to a Mevra server: connect and greet, send
// messages, and read the server's messages with the server's own record
// and header format.  Used by every client program.
#pragma once

#include <cstdint>
#include <string>

#include "server/message.h"

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to host:port and greets, waiting at most timeout_ms in all
    // for the greeting's answer; broadcasts that come ahead of it are
    // dropped.  False with the reason in error().
    bool open(const std::string& host, int port, int timeout_ms = 5000);
    void close();
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& error() const { return error_; }
    // The server's number for this connection, from the greeting.
    int64_t connection_number() const { return number_; }

    // Sends one message whole; false when the connection failed.
    bool send(Message& msg);
    bool send(uint64_t code, int64_t p1, int64_t p2, int64_t p3, const char* text = "");
    // Sends bytes already encoded (several messages at once, say) whole.
    bool send_encoded(const char* data, size_t n);

    enum class Read { message, timeout, closed };
    // The next message into msg, waiting at most timeout_ms (-1: for ever).
    // A header that does not parse counts as a closed connection.
    Read read(Message& msg, int timeout_ms);
    // True when a whole message is already buffered: read() will not wait.
    bool message_buffered() const;

private:
    bool fill(int timeout_ms, bool& timed_out);
    int fd_ = -1;
    int64_t number_ = -1;
    std::string error_;
    std::string buf_;     // bytes received and not yet taken
    size_t taken_ = 0;    // how much of buf_ is consumed
};
