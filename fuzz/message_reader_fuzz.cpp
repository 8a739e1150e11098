// The message reader on a connection: headers and texts of any bytes,
// arriving in pieces of any size.  The input is a list of pieces, each a
// length byte and that many bytes; a writer sends them one after the other
// while the reader reads messages until the connection fails or ends.  The
// writer is one thread for the whole run: starting a thread for every input
// cost more than all the rest.
#include <condition_variable>
#include <cstring>
#include <mutex>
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
            ssize_t w = send(fd, data + at + done, n - done, MSG_NOSIGNAL);
            if (w <= 0) return;
            done += static_cast<size_t>(w);
        }
        at += n;
    }
}

// One input for the writer at a time: its pieces and the connection's end.
struct Job {
    const uint8_t* data;
    size_t size;
    int fd = -1;  // -1: none to do
    bool done = false;
};
Job job;
// Never destroyed: at exit the writer still waits on them, and destroying
// a condition variable waited on blocks for ever.
std::mutex& job_lock = *new std::mutex;
std::condition_variable& job_changed = *new std::condition_variable;

[[noreturn]] void writer_loop()
{
    for (;;) {
        std::unique_lock<std::mutex> hold(job_lock);
        job_changed.wait(hold, [] { return job.fd >= 0 && !job.done; });
        Job now = job;
        hold.unlock();
        write_pieces(now.fd, now.data, now.size);
        shutdown(now.fd, SHUT_WR);
        hold.lock();
        job.done = true;
        job_changed.notify_all();
    }
}

void start_writing(int fd, const uint8_t* data, size_t size)
{
    static bool started = false;
    if (!started) {
        std::thread(writer_loop).detach();
        started = true;
    }
    std::lock_guard<std::mutex> hold(job_lock);
    job = Job{data, size, fd, false};
    job_changed.notify_all();
}

void wait_for_writer()
{
    std::unique_lock<std::mutex> hold(job_lock);
    job_changed.wait(hold, [] { return job.done; });
    job.fd = -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enter_work_dir();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) abort();
    start_writing(pair[1], data, size);
    int got;
    char header[MESSAGE_HEADER_SIZE + 1];
    while (read_message(pair[0], msg, got, header)) {
        // What a handler may rely on: a text within the record, ended by a
        // NUL no later than its length says.
        if (msg.length > MESSAGE_TEXT_MAX) abort();
        if (strnlen(msg.text, MESSAGE_TEXT_MAX + 1) > msg.length) abort();
        if (msg.origin != pair[0]) abort();
    }
    // A reader that stopped early leaves the writer waiting for room: each
    // tiny piece takes a whole buffer of the socket's allowance.
    shutdown(pair[0], SHUT_RDWR);
    wait_for_writer();
    close(pair[0]);
    close(pair[1]);
    return 0;
}
