// The album text of a client's message (ALBUM_WRITE and the entry edits):
// any text, read into the entries of an album.
#include <cstdio>
#include <cstring>

#include "catalogue/album_text.h"
#include "fuzz_dir.h"
#include "server/message.h"

namespace {

AlbumEntry entries[100];
char text[MESSAGE_TEXT_MAX + 1];

// The scanf line every third line of an entry must read as.
int reference_fields(const char* line, AlbumEntry& e)
{
    long last_played = e.last_played, last_picked = e.last_picked, play_count = e.play_count;
    int online = e.online;
    int got = sscanf(line, "%5s %c %lx %d %lx %ld", e.duration, &e.status, &last_played, &online,
                     &last_picked, &play_count);
    e.last_played = last_played;
    e.online = online;
    e.last_picked = last_picked;
    e.play_count = play_count;
    return got;
}

bool same(const AlbumEntry& a, const AlbumEntry& b)
{
    return strcmp(a.duration, b.duration) == 0 && a.status == b.status && a.last_played == b.last_played &&
           a.online == b.online && a.last_picked == b.last_picked && a.play_count == b.play_count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        // The input as the third line of an entry.
        char line[88];
        size_t k = size < sizeof line - 1 ? size : sizeof line - 1;
        memcpy(line, data, k);
        line[k] = '\0';
        AlbumEntry fast{}, slow{};
        if (parse_entry_fields(line, fast) != reference_fields(line, slow) || !same(fast, slow)) abort();
    }
    size_t n = size < MESSAGE_TEXT_MAX ? size : MESSAGE_TEXT_MAX;
    memcpy(text, data, n);
    text[n] = '\0';
    int got = parse_album_text(text, n, entries, 100);
    if (got < 0 || got > 100) abort();
    char out[512], expected[512];
    for (int i = 0; i < got; ++i) {
        // A read entry is written back within its bounds, exactly as the
        // printf format of the entry has it.
        const AlbumEntry& e = entries[i];
        int len = format_entry(e, out, sizeof out);
        if (len >= static_cast<int>(sizeof out)) abort();
        snprintf(expected, sizeof expected, "%s\n%s\n%s %c %8.8lX %d %8.8lX %ld\n", e.artist, e.title,
                 e.duration, e.status ? e.status : '-', static_cast<unsigned long>(e.last_played),
                 e.online, static_cast<unsigned long>(e.last_picked), static_cast<long>(e.play_count));
        if (strcmp(out, expected) != 0 || len != static_cast<int>(strlen(expected))) abort();
    }
    return 0;
}
