// The playlist readers: any file read as a playlist of entry lines (the
// queue and every saved playlist), any text read as the short list of a
// Master's queue, and every line through the entry line reader.
#include <cstring>

#include "catalogue/album.h"
#include "fuzz_dir.h"
#include "playlists/chain.h"
#include "server/message.h"

namespace {

Message msg;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enter_work_dir();
    std::string text = fuzz::as_text(data, size, MESSAGE_TEXT_MAX);

    // Line by line through the entry line reader.
    for (size_t at = 0; at <= text.size();) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
        int64_t stamp;
        int a, t;
        (void)parse_entry_line(line.c_str(), stamp, a, t);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }

    // As a playlist file: every node of the chain lies inside the table.
    fuzz::write_file("PlayLists/fuzz.lst", data, size);
    read_playlist("fuzz.lst");
    for (const ChainNode* n = plist_head; n; n = n->next)
        if (!chain_track_valid(n->album_no, n->track_no)) abort();

    // As the short list of a PLIST_READ reply (an empty one leaves the
    // chain as it was).
    free_chain(plist_head);
    plist_head = nullptr;
    clear_message(msg, PLIST_READ);
    set_text(msg, text.c_str());
    msg.length = static_cast<uint32_t>(strlen(msg.text));
    int count = playlist_chain(msg);
    if (count != chain_length(plist_head)) abort();
    for (const ChainNode* n = plist_head; n; n = n->next)
        if (!chain_track_valid(n->album_no, n->track_no)) abort();
    free_chain(plist_head);
    plist_head = nullptr;
    return 0;
}
