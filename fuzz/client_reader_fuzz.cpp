// The service loop's reading of a client: what a client sends may arrive in
// pieces of any size, cut anywhere in a header or a text, and the loop
// reads each piece as it comes without waiting for the rest.  The input is
// a list of pieces, each a length byte and that many bytes.  Each piece is
// written to the client's end of a connection and the loop's reading step
// runs on the other end for as long as it is readable, as the loop's select
// would have it; then the client ends.  However the stream was cut, the
// messages handed on and the greetings answered must be exactly those of
// the whole stream read at once, and the connection must end exactly when
// a header that is no header has wholly arrived, or else at the client's
// end.
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fuzz_dir.h"
#include "server/client_serving.h"
#include "server/message.h"
#include "server/service.h"

namespace {

struct Seen {
    uint64_t code;
    int64_t p1, p2, p3;
    uint32_t length;
    std::string text;

    bool operator==(const Seen&) const = default;
};

std::vector<Seen> handed_on;
int client_fd = -1;

void on_message(Message& msg)
{
    if (msg.origin != client_fd || msg.code == CLIENT_OPEN || msg.length > MESSAGE_TEXT_MAX) abort();
    if (msg.text[msg.length] != '\0') abort();
    handed_on.push_back({msg.code, msg.p1, msg.p2, msg.p3, msg.length, std::string(msg.text, msg.length)});
}

void nothing(int) {}
[[noreturn]] void never() { abort(); }
[[noreturn]] void never_int(int) { abort(); }

const LoopHooks hooks{on_message, nothing, never, never_int, never};

// The whole stream read at once: the messages in it, the greetings, and
// whether it holds a header the reader must refuse.
struct Expected {
    std::vector<Seen> messages;
    std::vector<Seen> greetings;
    bool refused = false;
};

Expected read_at_once(const std::string& stream, int fd)
{
    Expected e;
    static Message m;
    size_t at = 0;
    while (stream.size() - at >= MESSAGE_HEADER_SIZE) {
        char header[MESSAGE_HEADER_SIZE + 1];
        memcpy(header, stream.data() + at, MESSAGE_HEADER_SIZE);
        header[MESSAGE_HEADER_SIZE] = '\0';
        if (!take_header(header, fd, m)) {
            e.refused = true;
            break;
        }
        at += MESSAGE_HEADER_SIZE;
        if (m.code == CLIENT_OPEN) {
            // Answered with the connection in p1 and no text; a text its
            // length announces is never read.
            e.greetings.push_back({m.code, fd * 256, m.p2, m.p3, 0, ""});
            continue;
        }
        if (stream.size() - at < m.length) break;
        e.messages.push_back({m.code, m.p1, m.p2, m.p3, m.length, stream.substr(at, m.length)});
        at += m.length;
    }
    return e;
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// Serves the connection while it is readable; false once the reader has
// ended it.
bool serve_while_readable(int fd)
{
    while (readable(fd))
        if (!serve_client(fd)) return false;
    return true;
}

std::vector<Seen> greetings_answered(int peer)
{
    std::vector<Seen> answers;
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
    if (got.size() % MESSAGE_HEADER_SIZE != 0) abort();
    static Message m;
    for (size_t at = 0; at < got.size(); at += MESSAGE_HEADER_SIZE) {
        if (!parse_header(got.c_str() + at, m)) abort();
        answers.push_back({m.code, m.p1, m.p2, m.p3, m.length, ""});
    }
    return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enter_work_dir();
    use_loop_hooks(hooks);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
    client_fd = pair[0];
    clients[0] = ClientSlot{1, client_fd, 0, 0, 0};
    handed_on.clear();

    std::string stream;
    bool ended = false;
    for (size_t at = 0; at < size && !ended;) {
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        if (n && write(pair[1], data + at, n) != static_cast<ssize_t>(n)) abort();
        stream.append(reinterpret_cast<const char*>(data + at), n);
        at += n;
        // An empty piece: a wake-up with nothing to read.
        ended = n ? !serve_while_readable(client_fd) : !serve_client(client_fd);
    }
    Expected e = read_at_once(stream, client_fd);
    // The connection ends early for a refused header, and only for one.
    if (ended != e.refused) abort();
    if (!ended) {
        shutdown(pair[1], SHUT_WR);
        // At its end the client is gone, after at most the bursts its
        // whole messages still make.
        size_t calls = 0;
        while (serve_client(client_fd))
            if (++calls > stream.size() / MESSAGE_HEADER_SIZE + 2) abort();
    }
    drop_client(client_fd);
    if (handed_on != e.messages) abort();
    if (greetings_answered(pair[1]) != e.greetings) abort();
    close(pair[1]);
    return 0;
}
