#include "client/art.h"

#include <algorithm>

namespace {

// Chunks in flight at once.  The server answers reads in order and holds at
// most 1 MiB for a client that has not read yet, which this keeps well
// below.
constexpr int art_window = 8;

}  // namespace

ArtRead read_art(Connection& c, int album, AlbumArt& art, int timeout_ms)
{
    art = AlbumArt{};
    auto reply = new_message();
    if (request(c, ART_READ, album, 0, "", *reply, timeout_ms) != Answer::received) return ArtRead::no_answer;
    if (reply->p2 == NO_ALBUM) return ArtRead::none;
    if (reply->p2 != album || reply->p1 < 1 || reply->p1 > ART_MAX_CHUNKS) return ArtRead::failed;
    const int chunks = static_cast<int>(reply->p1);
    std::vector<unsigned char> bytes;
    bytes.reserve(static_cast<size_t>(chunks) * ART_CHUNK_BYTES);
    bool consistent = true;
    auto take = [&](const Message& m) {
        // A picture replaced while it is read shows as another count.
        if (m.p2 != album || m.p1 != chunks) return consistent = false;
        size_t at = bytes.size();
        bytes.resize(at + m.length / 4 * 3 + 3);
        long got = base64_decode(m.text, m.length, bytes.data() + at);
        if (got <= 0) return consistent = false;
        bytes.resize(at + static_cast<size_t>(got));
        return true;
    };
    if (!take(*reply)) return ArtRead::failed;
    int sent = 1, received = 1;
    while (received < chunks) {
        while (sent < chunks && sent - received < art_window)
            if (!c.send(ART_READ, 0, album, sent++)) return ArtRead::no_answer;
        if (await_code(c, ART_READ, *reply, timeout_ms) != Answer::received) return ArtRead::no_answer;
        ++received;
        take(*reply);
    }
    const char* mime = art_mime_type(bytes.data(), bytes.size());
    if (!consistent || !mime) return ArtRead::failed;
    art.bytes = std::move(bytes);
    art.mime_type = mime;
    return ArtRead::found;
}

Acked write_art(Connection& c, int album, const std::vector<unsigned char>& bytes, int timeout_ms)
{
    const int chunks = art_chunk_count(bytes.size());
    if (bytes.size() > ART_MAX_BYTES) return {Ack::refused};
    if (chunks == 0) return request_ack(c, ART_WRITE, album, 0, "", timeout_ms);
    auto msg = new_message(ART_WRITE);
    auto reply = new_message();
    bool refused = false;
    int sent = 0, received = 0;
    while (received < chunks) {
        while (sent < chunks && sent - received < art_window) {
            size_t at = static_cast<size_t>(sent) * ART_CHUNK_BYTES;
            size_t n = std::min(ART_CHUNK_BYTES, bytes.size() - at);
            clear_message(*msg, ART_WRITE);
            msg->p1 = chunks;
            msg->p2 = album;
            msg->p3 = sent++;
            base64_encode(bytes.data() + at, n, msg->text);
            if (!c.send(*msg)) return {Ack::no_answer};
        }
        if (await_code(c, ART_WRITE, *reply, timeout_ms) != Answer::received) return {Ack::no_answer};
        ++received;
        // Once one chunk is refused the server has dropped the picture and
        // refuses the rest: their answers are still taken.
        refused |= !is_acknowledgement(*reply);
    }
    return {refused ? Ack::refused : Ack::done};
}
