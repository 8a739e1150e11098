// The server's audio stream on a connection of its own: greeted and
// registered with AUDIO, then read in bulk, without waiting, whenever the
// feed comes for it; every block goes to the caller as it was sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cast/settings.h"
#include "client/connection.h"

class AudioLink {
public:
    // Connects, greets and registers; false with the reason in error().
    bool open(const HostPort& server);
    void close();
    bool is_open() const { return c_.is_open(); }
    int fd() const { return c_.fd(); }
    const std::string& error() const { return c_.error(); }

    using Block = std::function<void(const int16_t* pcm, int frames)>;
    // Takes everything that has arrived, block by block; false when the
    // connection has ended (or sent what is not the server's framing).
    bool drain(const Block& block);

private:
    Connection c_;      // connects and greets; the stream is then read here
    // Bytes received and not yet framed, in a buffer allocated once: a
    // string grown for each read would clear what it is about to receive.
    std::unique_ptr<char[]> buf_;
    size_t have_ = 0;
    std::unique_ptr<Message> header_;  // the fields of the message being framed
};
