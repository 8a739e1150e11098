#include "playlists/playlist_file.h"

#include <cstdio>
#include <string>

void playlist_path(char* path, const char* name)
{
    snprintf(path, PLAYLIST_PATH_SIZE, "%s/%s", PLAYLIST_DIR, name);
}

WriteResult write_chain_file(const char* path, const ChainNode* head)
{
    // One buffer for the life of the process: it grows to the longest
    // playlist once instead of being allocated for every request.
    static std::string text;
    text.clear();
    char line[ENTRY_LINE_MAX + 160];
    for (const ChainNode* n = head; n; n = n->next) {
        int len = format_entry_line(*n, n->stamp, line, sizeof line);
        text.append(line, len < (int)sizeof line ? len : sizeof line - 1);
    }
    return write_file_atomically(path, text.data(), text.size(), 0666);
}
