#include "server/dispatch.h"

#include <cstdio>
#include <cstring>

#include "catalogue/requests.h"
#include "playlists/chain.h"
#include "playlists/playlist_control.h"
#include "server/startup.h"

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
        f = fopen(path, "r");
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
        // The same lines a chain would hold: entries inside the album table.
        ChainNode node{};
        int64_t stamp;
        if (!parse_entry_line(line, stamp, node.album_no, node.track_no) ||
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

void process_message(Message& msg)
{
    switch (msg.code >> 4) {
    case 0x1:  // album requests
        album_request(msg);
        break;
    case 0x2:  // file requests
        send_file_data(msg);
        break;
    case 0x3:  // playlist editing; a Local only adds, and keeps the Master's queue
        if (master)
            playlist_control(msg);
        else if (msg.code == PLIST_ADD || msg.code == PLIST_ADD_LOCAL)
            playlist_control(msg);
        else if (msg.code == PLIST_READ)
            playlist_chain(msg);
        break;
    case 0x7:  // client and offline playlists
        if (msg.code == OFFLINE_PLIST_READ) offline_playlist_read(msg);
        break;
    default:  // families without a handler are dropped without a reply
        break;
    }
}
