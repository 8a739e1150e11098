#include "playlists/playlist_file.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "server/send.h"
#include "server/root_file.h"

void playlist_path(char* path, const char* name)
{
    snprintf(path, PLAYLIST_PATH_SIZE, "%s/%s", PLAYLIST_DIR, name);
}

WriteResult write_chain_file(const char* path, const ChainNode* head, const KeptLines* kept)
{
    // One buffer for the life of the process: it grows to the longest
    // playlist once instead of being allocated for every request.
    static std::string text;
    text.clear();
    size_t next_kept = 0;
    // The kept lines that stood after at most entries entries.  Each ends
    // with a line feed, so that the next line cannot join it.
    auto put_kept = [&](int entries) {
        for (; kept && next_kept < kept->size() && (*kept)[next_kept].after <= entries; ++next_kept) {
            text += (*kept)[next_kept].text;
            if (text.back() != '\n') text += '\n';
        }
    };
    char line[ENTRY_LINE_MAX + 160];
    int written = 0;
    for (const ChainNode* n = head; n; n = n->next, ++written) {
        put_kept(written);
        int len = format_entry_line(*n, n->stamp, line, sizeof line);
        text.append(line, len < (int)sizeof line ? len : sizeof line - 1);
    }
    put_kept(INT_MAX);
    return write_file_atomically(path, text.data(), text.size(), 0666);
}

bool plain_file_name(const char* name)
{
    return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

void offline_playlist_read(Message& msg)
{
    // A name too long for the playlist-name buffer is answered like a file
    // that does not open rather than cut to some other file's name.
    FILE* f = nullptr;
    if (strlen(msg.text) < 256 && plain_file_name(msg.text)) {
        char path[300];
        snprintf(path, sizeof path, "%s/%s", PLAYLIST_DIR, msg.text);
        f = open_root_file(path);
    }
    if (!f) {
        msg.p2 = 0xffff;
        msg.p3 = 0;
        send_msg(msg, DEST_ORIGIN);
        return;
    }
    size_t len = strlen(msg.text);
    msg.text[len++] = '\n';
    msg.text[len] = '\0';
    msg.p3 = 0;
    char line[ENTRY_LINE_MAX + 1];
    while (fgets(line, sizeof line, f)) {
        // Any first word stands for the stamp here; the same tracks a chain
        // may hold, entries inside the album table.
        ChainNode node{};
        if (!parse_entry_track(line, node.album_no, node.track_no) ||
            !chain_track_valid(node.album_no, node.track_no))
            continue;
        if (len > 32760) continue;
        format_short_line(node, msg.text + len);
        len += SHORT_LINE_SIZE;
        ++msg.p3;
    }
    fclose(f);
    msg.p2 = 0;
    send_msg(msg, DEST_ORIGIN);
}
