// Listening: the audio the server plays, as an HTTP stream for any number of
// listeners.  The gateway registers once for the server's stream (AUDIO) and
// fans every block out: raw in a WAV stream, or through one shared Opus
// encoder whose packets each Ogg listener gets in an Ogg stream of its own
// (its own serial number and positions, starting with the Opus headers), so
// a listener may join at any moment and costs no encoding.  A listener that
// falls behind by more than its limit is dropped; nobody else waits for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <ogg/ogg.h>
#include <string>
#include <thread>
#include <vector>

struct OggOpusEnc;

enum class ListenFormat { ogg, wav };

constexpr int audio_rate = 44100;           // the server's sample rate, stereo 16-bit
constexpr int block_frames = 4410;          // one block of the server's stream

class Listeners {
public:
    struct Listener {
        ListenFormat format;
        std::deque<std::string> chunks;
        int64_t queued_frames = 0;   // audio waiting in chunks
        bool dropped = false;
        ogg_stream_state ogg{};
        bool ogg_started = false;
        int64_t granule = 0;
        int64_t packet_no = 0;
    };

    Listeners(size_t max_listeners, int max_behind_ms);
    ~Listeners();

    // nullptr when all places are taken.
    std::shared_ptr<Listener> add(ListenFormat format);
    void remove(const std::shared_ptr<Listener>& l);

    // A block of interleaved stereo samples at 44.1 kHz; never waits for a
    // listener.
    void feed(const int16_t* pcm, int frames);
    bool idle();  // no listener

    enum class Next { data, idle, closed };
    Next next(const std::shared_ptr<Listener>& l, std::string& out, int timeout_ms);
    void shutdown();

    size_t count();
    uint64_t dropped_total() const { return dropped_total_; }

    // The 44-byte header of an endless WAV stream.
    static std::string wav_header();

private:
    friend void opus_packet_out(void*, const unsigned char*, int, unsigned);
    bool ensure_encoder();
    void close_encoder();
    void start_ogg(Listener& l);
    void push(Listener& l, std::string bytes, int64_t frames);

    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    size_t max_listeners_;
    int64_t max_behind_frames_;
    bool shut_ = false;
    std::atomic<uint64_t> dropped_total_{0};

    OggOpusEnc* encoder_ = nullptr;
    std::string opus_head_, opus_tags_;
    std::vector<std::string> packets_;  // audio packets of the current feed
};

// The gateway's one registration for the server's audio stream: a connection
// of its own that sends AUDIO, reads the blocks and feeds the listeners, and
// reconnects when the server goes.  While nothing plays it feeds silence in
// real time, so that players keep their streams open.
class AudioSource {
public:
    AudioSource(std::string host, int port, Listeners& listeners);
    ~AudioSource();
    void start();
    void stop();
    bool registered() const { return registered_; }
    uint64_t blocks() const { return blocks_; }

private:
    void run();
    std::string host_;
    int port_;
    Listeners& listeners_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> registered_{false};
    std::atomic<uint64_t> blocks_{0};
    std::thread thread_;
};
