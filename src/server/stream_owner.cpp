/*
 * Keeps one atomic word per descriptor, holding the writer that may send on that connection.
 * Claims and releases are single compare-and-exchange steps, so they need no lock and never wait;
 * map_stream_owners moves the words to shared memory, which later forks inherit.
 */
#include "server/stream_owner.h"

#include <atomic>
#include <new>
#include <sys/mman.h>
#include <sys/select.h>

namespace {

// The service loop waits with select, so no client descriptor reaches
// FD_SETSIZE.
std::atomic<int32_t> local_words[FD_SETSIZE];
std::atomic<int32_t>* words = local_words;

static_assert(std::atomic<int32_t>::is_always_lock_free,
              "the words are shared between processes");

std::atomic<int32_t>* word(int key)
{
    // Keys without a word give nullptr; claim_stream then grants the claim and the two queries
    // answer false.
    if (key <= 0 || key >= FD_SETSIZE) return nullptr;
    return &words[key];
}

}  // namespace

void map_stream_owners()
{
    void* p = mmap(nullptr, sizeof local_words, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // Without the mapping the player cannot see the control process's
    // words; the local ones still keep each process's own messages whole.
    if (p == MAP_FAILED) return;
    auto* shared = static_cast<std::atomic<int32_t>*>(p);
    for (int key = 0; key < FD_SETSIZE; ++key) new (&shared[key]) std::atomic<int32_t>(STREAM_FREE);
    words = shared;
}

bool claim_stream(int key, int32_t who)
{
    std::atomic<int32_t>* w = word(key);
    if (!w) return true;
    int32_t expected = STREAM_FREE;
    // A failed exchange puts the present holder into expected, so the second test accepts a
    // repeated claim by who.
    return w->compare_exchange_strong(expected, who) || expected == who;
}

void release_stream(int key, int32_t who)
{
    std::atomic<int32_t>* w = word(key);
    if (!w) return;
    int32_t expected = who;
    w->compare_exchange_strong(expected, STREAM_FREE);
}

bool stream_held_by(int key, int32_t who)
{
    std::atomic<int32_t>* w = word(key);
    return w && w->load() == who;
}

bool stream_held_by_other(int key, int32_t who)
{
    std::atomic<int32_t>* w = word(key);
    if (!w) return false;
    int32_t holder = w->load();
    return holder != STREAM_FREE && holder != who;
}

void release_streams_of(int32_t pid)
{
    // Without this test a pid of -1 would equal STREAM_CONTROL and free the control process's
    // words.
    if (pid <= 0) return;
    for (int key = 1; key < FD_SETSIZE; ++key) release_stream(key, pid);
}
