/*
 * Brings the server's audio to web listeners as WAV or Ogg Opus. AudioSource runs one thread that
 * reads audio blocks, or makes silence during a pause, and passes them to Listeners::feed(). That
 * queues raw samples for WAV listeners and encodes once for the Ogg ones, wrapping the same
 * packets in separate pages for each. Serving threads collect the queues through next(). One mutex
 * guards the listeners, their queues and the encoder; a listener too far behind is dropped.
 */
#include "web/listen.h"

#include <chrono>
#include <cstring>
#include <opus/opus.h>
#include <opus/opusenc.h>
#include <random>

#include "client/connection.h"
#include "server/message.h"
#include "web/server_link.h"

namespace {

// The encoder insists on writing Ogg pages of its own. They are thrown away, because each
// listener's pages are built here from the raw packets; 0 reports success.
int discard_pages(void*, const unsigned char*, opus_int32) { return 0; }
int close_nothing(void*) { return 0; }

// Lowest byte first, as WAV wants: 16 in 4 bytes becomes 10 00 00 00 in hex.
void put_le(std::string& s, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string page_bytes(ogg_stream_state& os)
{
    std::string out;
    ogg_page page;
    // Flushing forces out a page that is not yet full, so audio is not held back. The page points
    // into the stream's own buffers and must be copied before the next call.
    while (ogg_stream_flush(&os, &page)) {
        out.append(reinterpret_cast<const char*>(page.header), page.header_len);
        out.append(reinterpret_cast<const char*>(page.body), page.body_len);
    }
    return out;
}

}  // namespace

// libopusenc hands out every packet it makes, the two headers first.
void opus_packet_out(void* user, const unsigned char* data, int len, unsigned)
{
    auto* self = static_cast<Listeners*>(user);
    std::string p(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    // The headers are kept apart because listeners who join later need them too, while audio
    // packets last for one feed(). No lock is taken here: feed() already holds the mutex when the
    // encoder calls back.
    if (p.compare(0, 8, "OpusHead") == 0) self->opus_head_ = p;
    else if (p.compare(0, 8, "OpusTags") == 0) self->opus_tags_ = p;
    else self->packets_.push_back(std::move(p));
}

namespace {
void packet_callback(void* user, const unsigned char* data, opus_int32 len, opus_uint32 flags)
{
    opus_packet_out(user, data, len, flags);
}
}  // namespace

// Turns the limit into frames, so 5000 ms becomes five times audio_rate. The product is worked out
// in 64 bits to avoid overflow.
Listeners::Listeners(size_t max_listeners, int max_behind_ms)
    : max_listeners_(max_listeners),
      max_behind_frames_(static_cast<int64_t>(max_behind_ms) * audio_rate / 1000)
{
}

Listeners::~Listeners()
{
    // Must come before the lock, since shutdown() takes the same mutex, which is not recursive.
    shutdown();
    std::lock_guard lock(mutex_);
    for (auto& l : listeners_)
        if (l->ogg_started) ogg_stream_clear(&l->ogg);
    listeners_.clear();
    close_encoder();
}

std::string Listeners::wav_header()
{
    // A stream has no end, so the sizes say "as long as it goes".
    std::string h = "RIFF";
    put_le(h, 0xffffffffu, 4);
    h += "WAVEfmt ";
    put_le(h, 16, 4);
    put_le(h, 1, 2);                  // PCM
    put_le(h, 2, 2);                  // channels
    put_le(h, audio_rate, 4);
    put_le(h, audio_rate * 4, 4);     // bytes per second
    put_le(h, 4, 2);                  // bytes per frame
    put_le(h, 16, 2);                 // bits per sample
    h += "data";
    // 36 less than the size above, which also covers "WAVE" (4), the format chunk (8 + 16) and
    // this chunk's own heading (8).
    put_le(h, 0xffffffffu - 36, 4);
    return h;
}

std::shared_ptr<Listeners::Listener> Listeners::add(ListenFormat format)
{
    std::lock_guard lock(mutex_);
    if (shut_ || listeners_.size() >= max_listeners_) return nullptr;
    auto l = std::make_shared<Listener>();
    l->format = format;
    // A WAV header can be queued at once. Ogg headers come from the encoder, so those listeners
    // get theirs in feed().
    if (format == ListenFormat::wav) l->chunks.push_back(wav_header());
    listeners_.push_back(l);
    return l;
}

void Listeners::remove(const std::shared_ptr<Listener>& l)
{
    std::lock_guard lock(mutex_);
    std::erase(listeners_, l);
    // Done under the mutex, so feed() cannot be using the Ogg state. Resetting the flag prevents a
    // second clear.
    if (l->ogg_started) {
        ogg_stream_clear(&l->ogg);
        l->ogg_started = false;
    }
    bool any_ogg = false;
    for (auto& o : listeners_) any_ogg |= o->format == ListenFormat::ogg;
    // Without Ogg listeners there is nothing to encode for; the next one to join gets a fresh
    // encoder.
    if (!any_ogg) close_encoder();
}

bool Listeners::idle()
{
    std::lock_guard lock(mutex_);
    return listeners_.empty();
}

size_t Listeners::count()
{
    std::lock_guard lock(mutex_);
    return listeners_.size();
}

// Called with the mutex held, on the first feed() that has an Ogg listener. On failure encoder_
// stays null, so the next feed() tries again.
bool Listeners::ensure_encoder()
{
    if (encoder_) return true;
    OpusEncCallbacks callbacks{discard_pages, close_nothing};
    OggOpusComments* comments = ope_comments_create();
    ope_comments_add(comments, "TITLE", "Mevra");
    int err = 0;
    encoder_ = ope_encoder_create_callbacks(&callbacks, this, comments, audio_rate, 2, 0, &err);
    ope_comments_destroy(comments);
    if (!encoder_) return false;
    opus_head_.clear();
    opus_tags_.clear();
    packets_.clear();
    // Set before the first write, so that the callback also receives the two header packets.
    ope_encoder_ctl(encoder_, OPE_SET_PACKET_CALLBACK(packet_callback, this));
    // Packets as soon as the audio is there: a listener hears it live.
    ope_encoder_ctl(encoder_, OPE_SET_DECISION_DELAY(0));
    ope_encoder_ctl(encoder_, OPUS_SET_BITRATE(128000));
    return true;
}

void Listeners::close_encoder()
{
    if (!encoder_) return;
    ope_encoder_destroy(encoder_);
    encoder_ = nullptr;
    packets_.clear();
}

// Gives a listener who joins midway a complete Ogg stream of its own, with a random serial number
// and packet numbers from its own counter. Ogg Opus wants the identification header alone on the
// first page and the tags finished before audio starts, hence a flush after each. The caller holds
// the mutex, which also protects the static generator.
void Listeners::start_ogg(Listener& l)
{
    static std::mt19937 serials{std::random_device{}()};
    ogg_stream_init(&l.ogg, static_cast<int>(serials() & 0x7fffffff));
    l.ogg_started = true;
    std::string bytes;
    ogg_packet op{};
    op.packet = reinterpret_cast<unsigned char*>(opus_head_.data());
    op.bytes = static_cast<long>(opus_head_.size());
    op.b_o_s = 1;
    op.packetno = l.packet_no++;
    ogg_stream_packetin(&l.ogg, &op);
    bytes += page_bytes(l.ogg);
    op = {};
    op.packet = reinterpret_cast<unsigned char*>(opus_tags_.data());
    op.bytes = static_cast<long>(opus_tags_.size());
    op.packetno = l.packet_no++;
    ogg_stream_packetin(&l.ogg, &op);
    bytes += page_bytes(l.ogg);
    push(l, std::move(bytes), 0);
}

void Listeners::push(Listener& l, std::string bytes, int64_t frames)
{
    if (l.dropped || bytes.empty()) return;
    // Only audio not yet collected counts. If the limit is 1000 frames and 900 are queued, 100
    // more fit and 101 drop the listener, whose next() then returns closed. Headers are pushed as
    // 0 frames.
    if (l.queued_frames + frames > max_behind_frames_) {
        l.dropped = true;
        l.chunks.clear();
        l.queued_frames = 0;
        ++dropped_total_;
        return;
    }
    l.chunks.push_back(std::move(bytes));
    l.queued_frames += frames;
}

void Listeners::feed(const int16_t* pcm, int frames)
{
    std::lock_guard lock(mutex_);
    if (listeners_.empty() || frames <= 0) return;
    bool any_ogg = false;
    for (auto& l : listeners_) {
        // A frame is two 16-bit samples, left and right, so 4 bytes.
        if (l->format == ListenFormat::wav)
            push(*l, std::string(reinterpret_cast<const char*>(pcm), static_cast<size_t>(frames) * 4), frames);
        else
            any_ogg = true;
    }
    if (any_ogg && ensure_encoder()) {
        // Packets of the previous block were already handed out and would be sent twice. The write
        // below refills the list through the callback before it returns; it may also yield no
        // packet yet.
        packets_.clear();
        ope_encoder_write(encoder_, pcm, frames);
        for (auto& l : listeners_) {
            if (l->format != ListenFormat::ogg || l->dropped) continue;
            if (!l->ogg_started) {
                // Audio cannot be decoded without the headers, so the listener waits for a later
                // block.
                if (opus_head_.empty() || opus_tags_.empty()) continue;
                start_ogg(*l);
            }
            for (std::string& p : packets_) {
                ogg_packet op{};
                op.packet = reinterpret_cast<unsigned char*>(p.data());
                op.bytes = static_cast<long>(p.size());
                // Ogg Opus counts positions at 48 kHz whatever the input rate. A 20 ms packet adds
                // 960, so after three the position is 2880; an error result adds nothing.
                int samples = opus_packet_get_nb_samples(op.packet, static_cast<opus_int32>(op.bytes), 48000);
                l->granule += samples > 0 ? samples : 0;
                op.granulepos = l->granule;
                op.packetno = l->packet_no++;
                ogg_stream_packetin(&l->ogg, &op);
            }
            push(*l, page_bytes(l->ogg), frames);
        }
    }
    ready_.notify_all();
}

Listeners::Next Listeners::next(const std::shared_ptr<Listener>& l, std::string& out, int timeout_ms)
{
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return shut_ || l->dropped || !l->chunks.empty(); });
    if (shut_ || l->dropped) return Next::closed;
    if (l->chunks.empty()) return Next::idle;
    out.clear();
    for (auto& c : l->chunks) out += c;
    l->chunks.clear();
    // The whole queue was taken, so the listener counts as caught up and its limit starts afresh.
    l->queued_frames = 0;
    return Next::data;
}

void Listeners::shutdown()
{
    std::lock_guard lock(mutex_);
    shut_ = true;
    ready_.notify_all();
}

AudioSource::AudioSource(std::string host, int port, Listeners& listeners)
    : host_(std::move(host)), port_(port), listeners_(listeners)
{
}

AudioSource::~AudioSource() { stop(); }

void AudioSource::start() { thread_ = std::thread([this] { run(); }); }

// The thread looks at stop_ between its steps, so the join waits for the step in progress. The
// joinable() test lets this run again from the destructor.
void AudioSource::stop()
{
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void AudioSource::run()
{
    using clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const std::vector<int16_t> silence(block_frames * 2, 0);
    auto msg = std::make_unique<Message>();
    clock::time_point last_audio = clock::now(), silence_due = clock::now();
    auto fill_silence = [&] {
        // Silence only once the server's stream has paused for a moment, and
        // at the pace of real time.
        clock::time_point now = clock::now();
        // While audio is recent the due time keeps moving ahead: a call 290 ms after the last
        // block sets it to 390 ms, when the first silent block is due.
        if (now - last_audio < milliseconds(300)) {
            silence_due = now + milliseconds(100);
            return;
        }
        // Moving the due time along while nobody listens spares the next listener a burst of
        // overdue silence.
        if (listeners_.idle()) {
            silence_due = now;
            return;
        }
        // Makes up for late calls: if silence was due at 0 ms and it is now 250 ms, blocks go out
        // for 0, 100 and 200, and the next is due at 300.
        while (silence_due <= now) {
            listeners_.feed(silence.data(), block_frames);
            silence_due += milliseconds(100);
        }
    };
    while (!stop_) {
        Connection c;
        if (!open_connection(c, host_, port_, 2000) || !send_message(c.fd(), AUDIO, 0, 0, "")) {
            // Waits about half a second before the next attempt, in short steps so that silence
            // keeps flowing and stop_ is noticed soon.
            for (int i = 0; i < 5 && !stop_; ++i) {
                fill_silence();
                std::this_thread::sleep_for(milliseconds(100));
            }
            continue;
        }
        registered_ = true;
        while (!stop_) {
            Connection::Read r = c.read(*msg, 50);
            // Leaves only the inner loop; the outer one then opens a new connection.
            if (r == Connection::Read::closed) break;
            // At least one whole frame is needed; the division below ignores bytes left over from
            // a partial one.
            if (r == Connection::Read::message && msg->code == AUDIO && msg->p2 == 1 && msg->length >= 4) {
                listeners_.feed(reinterpret_cast<const int16_t*>(msg->text),
                                static_cast<int>(msg->length / 4));
                ++blocks_;
                last_audio = clock::now();
            }
            fill_silence();
        }
        registered_ = false;
    }
}
