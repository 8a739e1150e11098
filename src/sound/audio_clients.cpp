#include "sound/audio_clients.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "server/config.h"
#include "server/log.h"
#include "server/message.h"
#include "server/startup.h"
#include "server/stream_owner.h"
#include "sound/fd_passing.h"
#include "sound/output.h"
#include "sound/player.h"
#include "sound/sound_constants.h"

AudioClientSlot audio_clients[MAX_AUDIO_CLIENTS];

namespace {

constexpr size_t message_max = MESSAGE_HEADER_SIZE + 4 * chunk_size;
constexpr size_t blocks_per_second = 10;
constexpr size_t queue_bytes = (max_listener_lag_seconds + 1) * blocks_per_second * message_max;
constexpr int queue_messages = (max_listener_lag_seconds + 1) * blocks_per_second + 4;

// One listener's messages not yet taken by its connection.
struct ListenerQueue {
    uint64_t head, tail;  // bytes ever queued and ever sent
    uint32_t lengths[queue_messages];
    int first, count;     // the messages queued
    size_t sent_of_first; // bytes of the first message already out
    bool leaving;         // unregistered: goes once its message in progress is out
    size_t waited;        // bytes of music gone by since it began to leave
};

ListenerQueue queues[MAX_AUDIO_CLIENTS];
char queue_data[MAX_AUDIO_CLIENTS][queue_bytes];
size_t lag_bound = default_listener_lag_seconds * blocks_per_second * message_max;

char audio_message[message_max + 1];

void clear_slot(AudioClientSlot& slot) { slot = AudioClientSlot{0, 0, 0}; }

void bound_listener(int fd)
{
    // Left to itself the kernel lets a listener that stops reading hold
    // megabytes, half a minute of music, before a write would wait at all.
    int buffer = audio_send_buffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
}

void drop(int i, bool shut)
{
    AudioClientSlot& slot = audio_clients[i];
    release_stream(slot.key, static_cast<int32_t>(getpid()));
    // Ends the connection itself, not only this copy of it: the control
    // process sees it end and forgets the listener, and nothing follows a
    // message that may have been cut.
    if (shut) shutdown(slot.fd, SHUT_RDWR);
    close(slot.fd);
    clear_slot(slot);
    queues[i] = ListenerQueue{};
}

// Sends what listener i takes now; false when its connection failed.
bool send_queued(int i)
{
    AudioClientSlot& slot = audio_clients[i];
    ListenerQueue& q = queues[i];
    int32_t self = static_cast<int32_t>(getpid());
    while (q.count > 0) {
        // The control process is in the middle of a message to this
        // listener: the block waits for it.
        if (q.sent_of_first == 0 && !claim_stream(slot.key, self)) return true;
        size_t left = q.lengths[q.first] - q.sent_of_first;
        size_t at = static_cast<size_t>(q.tail % queue_bytes);
        size_t n = std::min(left, queue_bytes - at);
        ssize_t w = send(slot.fd, queue_data[i] + at, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (q.sent_of_first == 0) release_stream(slot.key, self);
            return true;
        }
        if (w <= 0) return false;
        q.tail += static_cast<uint64_t>(w);
        q.sent_of_first += static_cast<size_t>(w);
        if (q.sent_of_first == q.lengths[q.first]) {
            release_stream(slot.key, self);
            q.sent_of_first = 0;
            q.first = (q.first + 1) % queue_messages;
            --q.count;
        }
    }
    if (q.leaving) drop(i, false);
    return true;
}

void enqueue(int i, const char* msg, size_t n)
{
    ListenerQueue& q = queues[i];
    for (size_t done = 0; done < n;) {
        size_t at = static_cast<size_t>(q.head % queue_bytes);
        size_t part = std::min(n - done, queue_bytes - at);
        memcpy(queue_data[i] + at, msg + done, part);
        done += part;
        q.head += part;
    }
    q.lengths[(q.first + q.count) % queue_messages] = static_cast<uint32_t>(n);
    ++q.count;
}

}  // namespace

int register_audio_client(int fd)
{
    for (const AudioClientSlot& slot : audio_clients)
        if (slot.fd == fd) return 0;  // a second request would double the stream
    for (AudioClientSlot& slot : audio_clients) {
        if (slot.fd != 0) continue;
        slot = AudioClientSlot{fd, 1, fd};
        if (output_pid > 0 && send_fd(fd_sock[0], fd) == 0) signal_output(listener_signal(), fd);
        return 0;
    }
    return -1;
}

void unregister_audio_client(int fd)
{
    for (AudioClientSlot& slot : audio_clients)
        if (slot.fd == fd) clear_slot(slot);
    signal_output(listener_signal(), -fd);
}

void audio_client_gone(int fd)
{
    for (AudioClientSlot& slot : audio_clients) {
        if (slot.fd == fd) {
            clear_slot(slot);
            // The output's copy of the connection is all that still holds
            // it open.
            signal_output(listener_signal(), -fd);
            return;
        }
    }
}

void client_audio(const int16_t* block, int length)
{
    format_header(audio_message, AUDIO, 0, 1, 0, static_cast<uint32_t>(length));
    memcpy(audio_message + MESSAGE_HEADER_SIZE, block, static_cast<size_t>(length));
    size_t n = MESSAGE_HEADER_SIZE + static_cast<size_t>(length);
    for (int i = 0; i < MAX_AUDIO_CLIENTS; ++i) {
        AudioClientSlot& slot = audio_clients[i];
        if (slot.fd == 0 || !slot.active) continue;
        ListenerQueue& q = queues[i];
        if (q.leaving) {
            // One that takes nothing more ends as one that fell behind.
            q.waited += n;
            if (q.waited > lag_bound) drop(i, true);
            continue;
        }
        if (q.head - q.tail + n > lag_bound || q.count == queue_messages) {
            if (FILE* now = logfile ? fopen("mevra.log", "ae") : nullptr) {
                fclose(logfile);  // the output outlives the file it inherited
                logfile = now;
            }
            mevralog("Audio listener %d dropped - more than %d ms behind", slot.key,
                     static_cast<int>(lag_bound / message_max * 100));
            drop(i, true);
            continue;
        }
        enqueue(i, audio_message, n);
        if (!send_queued(i)) drop(i, true);
    }
}

void serve_audio_clients()
{
    for (int i = 0; i < MAX_AUDIO_CLIENTS; ++i) {
        if (audio_clients[i].fd == 0 || queues[i].count == 0) continue;
        if (!send_queued(i)) drop(i, true);
    }
}

void player_add_audio_client(int fd, int key)
{
    for (int i = 0; i < MAX_AUDIO_CLIENTS; ++i) {
        AudioClientSlot& slot = audio_clients[i];
        if (slot.fd != 0) continue;
        bound_listener(fd);
        slot = AudioClientSlot{fd, 1, key};
        queues[i] = ListenerQueue{};
        return;
    }
    close(fd);  // all taken: nobody would write to it
}

void player_remove_audio_client(int key)
{
    for (int i = 0; i < MAX_AUDIO_CLIENTS; ++i) {
        if (audio_clients[i].key != key || audio_clients[i].fd == 0) continue;
        ListenerQueue& q = queues[i];
        if (q.sent_of_first == 0) {
            drop(i, false);
            continue;
        }
        // A message half out is finished first: the client reads on.
        q.count = 1;
        q.head = q.tail + (q.lengths[q.first] - q.sent_of_first);
        q.leaving = true;
    }
}

void bound_inherited_audio_clients()
{
    if (player_settings.from_config) {
        const char* lag = get_cfg_item("LISTENER_LAG_SECONDS", 0);
        if (*lag) {
            double s = atof(lag);
            if (s > 0 && s <= max_listener_lag_seconds)
                lag_bound = static_cast<size_t>(s * blocks_per_second) * message_max;
        }
    }
    for (const AudioClientSlot& slot : audio_clients)
        if (slot.fd != 0) bound_listener(slot.fd);
}
