#include "catalogue/art_requests.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "catalogue/album.h"
#include "catalogue/album_art.h"
#include "catalogue/art_text.h"
#include "server/atomic_file.h"
#include "server/log.h"
#include "server/send.h"
#include "server/service.h"
#include "server/startup.h"

namespace {

// A picture arriving chunk by chunk from one connection.
struct Upload {
    int album_no = 0;
    int chunks = 0;  // how many the sender announced
    int next = 0;    // the index of the chunk expected next
    std::vector<unsigned char> bytes;
};

// At most one upload per connection; the picture is written only once the
// last chunk is in, so a reader never sees half of it.
std::map<int64_t, Upload> uploads;

// The announcement is built apart from the message still being answered.
Message written;

bool has_art_slot(int64_t n)
{
    return (n >= FIRST_CATALOGUE && n <= LAST_CATALOGUE) || (n >= FIRST_TEMPORARY && n <= LAST_TEMPORARY);
}

void answer_failed(Message& msg, int64_t p2)
{
    msg.p1 = 0;
    msg.p2 = p2;
    msg.p3 = 0;
    msg.text[0] = '\0';
    send_msg(msg, DEST_ORIGIN);
}

// Uploads of connections that have ended: their descriptor is no client's.
void forget_ended_uploads()
{
    for (auto it = uploads.begin(); it != uploads.end();) {
        bool live = false;
        for (const ClientSlot& c : clients) live |= c.in_use && c.fd == it->first;
        it = live ? std::next(it) : uploads.erase(it);
    }
}

void announce(int n, bool has_art)
{
    clear_message(written, ART_WRITTEN);
    written.p2 = n;
    written.p3 = has_art ? 1 : 0;
    send_msg(written, DEST_CLIENTS);
}

void read_request(Message& msg)
{
    int64_t n = msg.p2;
    int64_t k = msg.p3;
    if (!has_art_slot(n)) return answer_failed(msg, FAILED);
    char name[32];
    art_file_name(static_cast<int>(n), name, sizeof name);
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return answer_failed(msg, errno == ENOENT ? NO_ALBUM : FAILED);
    struct stat st;
    unsigned char chunk[ART_CHUNK_BYTES];
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
              static_cast<size_t>(st.st_size) <= ART_MAX_BYTES;
    int chunks = ok ? art_chunk_count(static_cast<size_t>(st.st_size)) : 0;
    ok = ok && k >= 0 && k < chunks;
    ssize_t got = 0;
    if (ok) {
        off_t at = static_cast<off_t>(k) * static_cast<off_t>(ART_CHUNK_BYTES);
        size_t want = static_cast<size_t>(std::min<off_t>(st.st_size - at, ART_CHUNK_BYTES));
        got = pread(fd, chunk, want, at);
        ok = got == static_cast<ssize_t>(want) && (k > 0 || art_mime_type(chunk, want));
    }
    close(fd);
    if (!ok) return answer_failed(msg, FAILED);
    msg.p1 = chunks;
    base64_encode(chunk, static_cast<size_t>(got), msg.text);
    send_msg(msg, DEST_ORIGIN);
}

// Puts the whole picture in place; false after the reason is logged.
bool commit(const Upload& u)
{
    char name[32];
    art_file_name(u.album_no, name, sizeof name);
    if (mkdir(ART_DIR, 0777) == 0) chmod(ART_DIR, 0777);
    if (write_file_atomically(name, reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size()) ==
        WriteResult::ok)
        return true;
    mevralog("Failed to write to %s - %s", name, strerror(errno));
    return false;
}

void write_request(Message& msg)
{
    forget_ended_uploads();
    int64_t n = msg.p2, k = msg.p3, chunks = msg.p1;
    if (!has_art_slot(n) || !album[n].in_use || chunks < 0 || chunks > ART_MAX_CHUNKS || k < 0 ||
        k >= std::max<int64_t>(chunks, 1)) {
        uploads.erase(msg.origin);
        return answer_failed(msg, FAILED);
    }
    if (chunks == 0) {
        uploads.erase(msg.origin);
        bool had = delete_album_art(static_cast<int>(n));
        acknowledge(msg);
        if (had) announce(static_cast<int>(n), false);
        return;
    }
    if (k == 0) uploads[msg.origin] = Upload{static_cast<int>(n), static_cast<int>(chunks), 0, {}};
    auto it = uploads.find(msg.origin);
    if (it == uploads.end() || it->second.album_no != n || it->second.chunks != chunks || it->second.next != k) {
        uploads.erase(msg.origin);
        return answer_failed(msg, FAILED);
    }
    Upload& u = it->second;
    bool last = k == chunks - 1;
    // Every chunk but the last is full, so the chunks put together are the
    // picture the sender read.
    size_t length = strnlen(msg.text, MESSAGE_TEXT_MAX);
    size_t at = u.bytes.size();
    u.bytes.resize(at + length / 4 * 3);
    long got = length > ART_CHUNK_TEXT ? -1 : base64_decode(msg.text, length, u.bytes.data() + at);
    bool ok = got > 0 && (last ? static_cast<size_t>(got) <= ART_CHUNK_BYTES : static_cast<size_t>(got) == ART_CHUNK_BYTES);
    if (ok) u.bytes.resize(at + static_cast<size_t>(got));
    ok = ok && u.bytes.size() <= ART_MAX_BYTES && (!last || art_mime_type(u.bytes.data(), u.bytes.size()));
    if (!ok) {
        uploads.erase(it);
        return answer_failed(msg, FAILED);
    }
    ++u.next;
    if (!last) return acknowledge(msg);
    Upload done = std::move(u);
    uploads.erase(it);
    if (!commit(done)) return answer_failed(msg, FAILED);
    acknowledge(msg);
    announce(done.album_no, true);
}

}  // namespace

void art_request(Message& msg)
{
    switch (msg.code) {
    case ART_READ: read_request(msg); break;
    case ART_WRITE: write_request(msg); break;
    case ART_WRITTEN:
        // A Local passes its Master's news on to its own clients; a client
        // cannot make the server announce anything.
        if (!master && msg.origin == master_sock) {
            msg.origin = -1;
            send_msg(msg, DEST_CLIENTS);
        }
        break;
    default: break;  // the rest of the family carries nothing
    }
}
