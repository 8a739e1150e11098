// The message reader on a connection: headers and texts of any bytes,
// arriving in pieces of any size.  The input is a list of pieces, each a
// length byte and that many bytes; a writer sends them one after the other
// while the reader reads messages until the connection fails or ends.
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "fuzz_dir.h"
#include "server/message.h"

namespace {

Message msg;

void write_pieces(int fd, const uint8_t* data, size_t size)
{
    size_t at = 0;
    while (at < size) {
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        for (size_t done = 0; done < n;) {
            ssize_t w = write(fd, data + at + done, n - done);
            if (w <= 0) return;
            done += static_cast<size_t>(w);
        }
        at += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enter_work_dir();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) abort();
    std::thread writer([&] {
        write_pieces(pair[1], data, size);
        shutdown(pair[1], SHUT_WR);
    });
    int got;
    char header[MESSAGE_HEADER_SIZE + 1];
    while (read_message(pair[0], msg, got, header)) {
        // What a handler may rely on: a text within the record, ended by a
        // NUL no later than its length says.
        if (msg.length > MESSAGE_TEXT_MAX) abort();
        if (strnlen(msg.text, MESSAGE_TEXT_MAX + 1) > msg.length) abort();
        if (msg.origin != pair[0]) abort();
    }
    writer.join();
    close(pair[0]);
    close(pair[1]);
    return 0;
}
