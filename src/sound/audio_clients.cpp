#include "sound/audio_clients.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

#include "dj/track_slot.h"
#include "server/clock.h"
#include "server/message.h"
#include "server/startup.h"
#include "server/stream_owner.h"
#include "sound/fd_passing.h"
#include "sound/sound_constants.h"

AudioClientSlot audio_clients[MAX_AUDIO_CLIENTS];

namespace {

// Header, the largest block the player writes, and a terminating zero.
char audio_message[MESSAGE_HEADER_SIZE + 4 * chunk_size + 1];

void signal_player(int value)
{
    if (play_pid <= 0) return;
    sigval v;
    v.sival_int = value;
    sigqueue(play_pid, listener_signal(), v);  // a player that has ended: nothing to tell
}

void bound_listener(int fd)
{
    timeval tv{audio_send_timeout_ms / 1000, (audio_send_timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Left to itself the kernel lets a listener that stops reading hold
    // megabytes, half a minute of music, before a write waits at all.
    int buffer = audio_send_buffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
}

// Writes the whole message, normally in one call.  A signal that interrupts
// the write part-way must not cost the listener its stream, so the rest is
// written after it, within the same time bound.
bool write_message(int fd, const char* buf, size_t n)
{
    long deadline = monotonic_ms() + audio_send_timeout_ms;
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, buf + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (!(w < 0 && errno == EINTR)) {
            return false;
        }
        if (done < n && monotonic_ms() >= deadline) return false;
    }
    return true;
}

void clear_slot(AudioClientSlot& slot) { slot = AudioClientSlot{0, 0, 0}; }

}  // namespace

int register_audio_client(int fd)
{
    for (const AudioClientSlot& slot : audio_clients)
        if (slot.fd == fd) return 0;  // a second request would double the stream
    for (AudioClientSlot& slot : audio_clients) {
        if (slot.fd != 0) continue;
        slot = AudioClientSlot{fd, 1, fd};
        if (play_pid > 0 && send_fd(fd_sock[0], fd) == 0) signal_player(fd);
        return 0;
    }
    return -1;
}

void unregister_audio_client(int fd)
{
    for (AudioClientSlot& slot : audio_clients)
        if (slot.fd == fd) clear_slot(slot);
    signal_player(-fd);
}

void audio_client_gone(int fd)
{
    for (AudioClientSlot& slot : audio_clients) {
        if (slot.fd == fd) {
            clear_slot(slot);
            // A dropped listener's stream may end in a cut message: the
            // player must not write after it, and its copy of the
            // connection is all that still holds the connection open.
            signal_player(-fd);
            return;
        }
    }
}

void client_audio(const int16_t* block, int length)
{
    format_header(audio_message, AUDIO, 0, 1, 0, static_cast<uint32_t>(length));
    memcpy(audio_message + MESSAGE_HEADER_SIZE, block, static_cast<size_t>(length));
    size_t n = MESSAGE_HEADER_SIZE + static_cast<size_t>(length);
    int32_t self = static_cast<int32_t>(getpid());
    for (AudioClientSlot& slot : audio_clients) {
        if (slot.fd == 0 || !slot.active) continue;
        // The control process is in the middle of a message to this
        // listener: it misses this block rather than getting a cut message.
        if (!claim_stream(slot.key, self)) continue;
        bool sent = write_message(slot.fd, audio_message, n);
        release_stream(slot.key, self);
        if (!sent) {
            // Ends the connection itself, not only this copy of it: the
            // control process sees it end and forgets the listener, so the
            // next player does not wait for it all over again, and nothing
            // follows the message this write may have cut.
            shutdown(slot.fd, SHUT_RDWR);
            close(slot.fd);
            clear_slot(slot);
        }
    }
}

void player_add_audio_client(int fd, int key)
{
    for (AudioClientSlot& slot : audio_clients) {
        if (slot.fd != 0) continue;
        bound_listener(fd);
        slot = AudioClientSlot{fd, 1, key};
        return;
    }
    close(fd);  // all taken: nobody would write to it
}

void player_remove_audio_client(int key)
{
    for (AudioClientSlot& slot : audio_clients) {
        if (slot.key == key && slot.fd != 0) {
            close(slot.fd);
            clear_slot(slot);
        }
    }
}

void bound_inherited_audio_clients()
{
    for (const AudioClientSlot& slot : audio_clients)
        if (slot.fd != 0) bound_listener(slot.fd);
}
