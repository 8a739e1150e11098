// The album file reader and its repair: any file as Data/cd0001.  A damaged
// file is written back repaired; reading the repaired file again must find
// the same album and nothing more to repair.
#include <cstring>

#include "catalogue/album.h"
#include "catalogue/album_text.h"
#include "fuzz_dir.h"
#include "server/startup.h"

namespace {

char first[MESSAGE_TEXT_MAX + 1], second[MESSAGE_TEXT_MAX + 1];

void compose(char* out)
{
    size_t len = 0;
    for (int i = 0; i < MAX_ENTRIES && album[1].entries[i].title[0] != '\0'; ++i)
        len += format_album_entry(album[1], i, out + len, static_cast<int>(MESSAGE_TEXT_MAX + 1 - len));
    out[len] = '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enter_work_dir();
    master = 1;
    fuzz::write_file("Data/cd0001", data, size);
    memset(&album[1], 0, sizeof album[1]);
    int loaded = read_album(1);
    if (!loaded) return 0;
    compose(first);
    int count = album[1].track_count;
    memset(&album[1], 0, sizeof album[1]);
    if (!read_album(1) || album[1].track_count != count) abort();
    compose(second);
    if (strcmp(first, second) != 0) abort();
    return 0;
}
