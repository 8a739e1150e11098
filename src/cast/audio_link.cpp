#include "cast/audio_link.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "cast/audio_format.h"
#include "server/message.h"

bool AudioLink::open(const HostPort& server)
{
    close();
    if (!c_.open(server.host, server.port, 2000)) return false;
    // The greeting's answer is all the server has sent; from the
    // registration on, the blocks may come before its acknowledgement.
    if (!c_.send(AUDIO, 0, 0, 0)) {
        c_.close();
        return false;
    }
    return true;
}

void AudioLink::close()
{
    c_.close();
    have_ = 0;
}

bool AudioLink::drain(const Block& block)
{
    if (!c_.is_open()) return false;
    // Room for some 15 blocks beyond a cut message, so that what a feed
    // interval gathered comes in a call or two, not one a block.
    constexpr size_t capacity = 256 * 1024 + MESSAGE_HEADER_SIZE + MESSAGE_TEXT_MAX;
    if (!buf_) buf_.reset(new char[capacity]);
    if (!header_) header_ = std::make_unique<Message>();
    Message& header = *header_;
    char text[MESSAGE_HEADER_SIZE + 1];
    for (;;) {
        size_t room = capacity - have_;
        ssize_t n = recv(c_.fd(), buf_.get() + have_, room, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        have_ += static_cast<size_t>(n);
        size_t taken = 0;
        while (have_ - taken >= MESSAGE_HEADER_SIZE) {
            memcpy(text, buf_.get() + taken, MESSAGE_HEADER_SIZE);
            text[MESSAGE_HEADER_SIZE] = '\0';
            if (!parse_header(text, header) || header.length > MESSAGE_TEXT_MAX) return false;
            size_t whole = MESSAGE_HEADER_SIZE + header.length;
            if (have_ - taken < whole) break;
            // The acknowledgement has no text; a block is whole frames.
            if (header.code == AUDIO && header.length >= cast_bytes_per_frame)
                block(reinterpret_cast<const int16_t*>(buf_.get() + taken + MESSAGE_HEADER_SIZE),
                      static_cast<int>(header.length / cast_bytes_per_frame));
            taken += whole;
        }
        memmove(buf_.get(), buf_.get() + taken, have_ - taken);
        have_ -= taken;
        // A read that did not fill the room took all there was: no call
        // more just to hear that.
        if (static_cast<size_t>(n) < room) return true;
    }
}
