#include "client/albums.h"

#include <algorithm>
#include <cstdio>
#include <deque>

int ClientAlbum::online_tracks() const
{
    int n = 0;
    for (int t = 1; t <= track_count(); ++t) n += entries[static_cast<size_t>(t)].online ? 1 : 0;
    return n;
}

std::string format_duration(long seconds)
{
    if (seconds < 0) seconds = 0;
    char out[32];
    if (seconds >= 3600)
        snprintf(out, sizeof out, "%ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    else
        snprintf(out, sizeof out, "%ld:%02ld", seconds / 60, seconds % 60);
    return out;
}

std::string entry_duration(long seconds)
{
    if (seconds < 0) seconds = 0;
    if (seconds > 99 * 60 + 59) seconds = 99 * 60 + 59;
    char out[8];
    snprintf(out, sizeof out, "%02ld:%02ld", seconds / 60, seconds % 60);
    return out;
}

ClientAlbum album_from_text(int number, const char* text, size_t length)
{
    // Parsed into one scratch table, so that an album holds only its own
    // entries: a whole catalogue of 100-entry albums would be 50 MB.  The
    // calling thread's own, as the gateway reads from several threads.
    thread_local AlbumEntry scratch[MAX_ENTRIES];
    ClientAlbum album;
    album.number = number;
    int n = parse_album_text(text, length, scratch, MAX_ENTRIES);
    // The first entry without a title ends the album, as it does in the server.
    int k = 0;
    while (k < n && scratch[k].title[0]) ++k;
    album.entries.reserve(static_cast<size_t>(k));
    for (int i = 0; i < k; ++i) {
        album.entries.push_back(scratch[i]);
        // Fields the text did not give are not carried over from the last album.
        scratch[i] = AlbumEntry{};
    }
    for (int i = k; i < n; ++i) scratch[i] = AlbumEntry{};
    return album;
}

std::string album_text(const ClientAlbum& album)
{
    std::string text;
    char entry[3 * 80 + 64];
    for (const AlbumEntry& e : album.entries) {
        int n = format_entry(e, entry, sizeof entry);
        text.append(entry, static_cast<size_t>(n));
    }
    return text;
}

namespace {

AlbumRead classify(const Message& reply)
{
    if (reply.p2 == PAST_CATALOGUE) return AlbumRead::past_end;
    if (reply.p2 == NO_ALBUM || reply.length == 0) return AlbumRead::absent;
    return AlbumRead::found;
}

// Pipelined ALBUM_READ: the requests for next() are sent while at most
// window answers are outstanding; the server answers in order, so each
// answer belongs to the oldest request in flight.  The window is topped up
// once half of it has been answered, the new requests in one write (the
// connection acknowledges what it reads at once, so the server's answers
// do not wait for a request to carry the acknowledgement).  take()
// returning false ends the sending.
template <typename Next, typename Take>
bool pipeline(Connection& c, int timeout_ms, int window, Next next, Take take)
{
    window = std::max(window, 1);
    auto reply = new_message();
    std::deque<int> in_flight;
    std::string batch;
    char header[MESSAGE_HEADER_SIZE + 1];
    bool more = true;
    for (;;) {
        if (more && static_cast<int>(in_flight.size()) <= window / 2) {
            batch.clear();
            while (static_cast<int>(in_flight.size()) < window) {
                int n = next();
                if (n < 0) {
                    more = false;
                    break;
                }
                format_header(header, ALBUM_READ, 0, n, 0, 0);
                batch.append(header, MESSAGE_HEADER_SIZE);
                in_flight.push_back(n);
            }
            if (!batch.empty() && !c.send_encoded(batch.data(), batch.size())) return false;
        }
        if (in_flight.empty()) return true;
        if (await_code(c, ALBUM_READ, *reply, timeout_ms) != Answer::received) return false;
        int n = in_flight.front();
        in_flight.pop_front();
        if (!take(n, *reply)) more = false;
    }
}

}  // namespace

AlbumRead read_album(Connection& c, int number, ClientAlbum& album, int timeout_ms)
{
    auto reply = new_message();
    if (request(c, ALBUM_READ, number, 0, "", *reply, timeout_ms) != Answer::received)
        return AlbumRead::failed;
    AlbumRead r = classify(*reply);
    if (r == AlbumRead::found) {
        album = album_from_text(number, reply->text, reply->length);
        if (album.entries.empty()) return AlbumRead::absent;
    }
    return r;
}

bool read_albums(Connection& c, const std::vector<int>& numbers, std::vector<ClientAlbum>& out,
                 int timeout_ms, int window)
{
    size_t i = 0;
    return pipeline(
        c, timeout_ms, window, [&] { return i < numbers.size() ? numbers[i++] : -1; },
        [&](int n, const Message& reply) {
            if (classify(reply) == AlbumRead::found) {
                ClientAlbum a = album_from_text(n, reply.text, reply.length);
                if (!a.entries.empty()) out.push_back(std::move(a));
            }
            return true;
        });
}

bool read_catalogue(Connection& c, std::vector<ClientAlbum>& out, int timeout_ms, int window)
{
    int next = 1;
    return pipeline(
        c, timeout_ms, window, [&] { return next <= CATALOGUE_LAST ? next++ : -1; },
        [&](int n, const Message& reply) {
            AlbumRead r = classify(reply);
            if (r == AlbumRead::found) {
                ClientAlbum a = album_from_text(n, reply.text, reply.length);
                if (!a.entries.empty()) out.push_back(std::move(a));
            }
            return r != AlbumRead::past_end;
        });
}

bool AlbumCache::load(const std::vector<int>& numbers)
{
    std::vector<int> wanted;
    for (int n : numbers)
        if (!albums_.count(n) && !absent_.count(n) &&
            std::find(wanted.begin(), wanted.end(), n) == wanted.end())
            wanted.push_back(n);
    if (wanted.empty()) return true;
    if (!answered_) return false;
    std::vector<ClientAlbum> got;
    answered_ = read_albums(c_, wanted, got, timeout_ms_);
    // The albums that came before an answer failed are as good as any.
    for (auto& a : got) albums_[a.number] = std::move(a);
    if (!answered_) return false;
    for (int n : wanted)
        if (!albums_.count(n)) absent_.insert(n);
    return true;
}

const ClientAlbum* AlbumCache::find(int number)
{
    if (!albums_.count(number) && !absent_.count(number)) load({number});
    auto it = albums_.find(number);
    return it == albums_.end() ? nullptr : &it->second;
}

const AlbumEntry* AlbumCache::track(int album, int track)
{
    const ClientAlbum* a = find(album);
    return a && a->has_track(track) ? &a->track(track) : nullptr;
}

void AlbumCache::forget(int number)
{
    albums_.erase(number);
    absent_.erase(number);
}
