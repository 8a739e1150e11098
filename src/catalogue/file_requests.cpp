#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "catalogue/album.h"
#include "catalogue/requests.h"
#include "playlists/playlist_file.h"
#include "server/log.h"
#include "server/root_file.h"
#include "server/send.h"
#include "server/service.h"
#include "server/startup.h"

namespace {

constexpr size_t EDIT_PIECE_MAX = 127;     // old and new text of an edit
constexpr size_t HISTORY_PATH_MAX = 87;
constexpr size_t HISTORY_LINE_MAX = 127;
constexpr size_t DIRLIST_PATH_MAX = 127;
constexpr size_t DIRLIST_TEXT_FULL = 32736;  // a listing stops once it holds more
constexpr size_t DELETE_NAME_MAX = 263;

// The file each connection reads with HISTORY.  One file for the whole
// server gave two clients reading at once each other's lines, and left the
// rest of a file to whoever asked next after its reader went away.
struct HistoryReader {
    int64_t origin;
    FILE* file;  // nullptr: the entry is free
};
constexpr int HISTORY_READERS = MAXCLIENT + 1;  // every client, and a Local's link to its Master
HistoryReader history_readers[HISTORY_READERS];

HistoryReader* reader_of(int64_t origin)
{
    for (HistoryReader& r : history_readers)
        if (r.file && r.origin == origin) return &r;
    return nullptr;
}

HistoryReader* free_reader()
{
    for (HistoryReader& r : history_readers)
        if (!r.file) return &r;
    return nullptr;
}

// The playlist-deletion announcement, built apart from the request it follows.
Message dropped;

// Clients may name any path, but only files and directories of the server's
// own tree are theirs to read: the path is resolved (every "..", every
// symbolic link) and must lead inside the root.  False, with errno set, for
// a path that leads elsewhere or does not resolve.
bool inside_root(const char* path, char* resolved)
{
    if (!realpath(path, resolved)) return false;
    size_t n = strlen(mevra_root);
    if (strncmp(resolved, mevra_root, n) == 0 && (resolved[n] == '\0' || resolved[n] == '/'))
        return true;
    errno = EACCES;
    return false;
}

// Replaces every whole occurrence of old in field by new, scanning left to
// right and never into inserted text, and keeps the first FIELD_MAX characters.
void replace_in_field(char* field, const char* old, size_t old_len, const char* repl,
                      size_t repl_len)
{
    char copy[FIELD_MAX + 1];
    snprintf(copy, sizeof copy, "%s", field);
    char out[FIELD_MAX + 1];
    size_t len = 0;
    auto put = [&](const char* s, size_t n) {
        n = std::min(n, static_cast<size_t>(FIELD_MAX) - len);
        memcpy(out + len, s, n);
        len += n;
    };
    for (const char* p = copy; *p && len < FIELD_MAX;) {
        if (old_len > 0 && strncmp(p, old, old_len) == 0) {
            put(repl, repl_len);
            p += old_len;
        } else {
            put(p++, 1);
        }
    }
    out[len] = '\0';
    memcpy(field, out, len + 1);
}

// A reset rewrites every album of the catalogue, each file to the disk
// before the next: done in one go it held up every client for seconds.  It
// is done one album at a time between messages instead.
int reset_next;  // the next album number to look at; 0 = no reset under way
Album reset_album;

bool reset_one_album()
{
    while (reset_next >= FIRST_CATALOGUE && reset_next <= max_album) {
        int n = reset_next++;
        // A free slot would only become an empty album file.
        if (!album[n].in_use) continue;
        reset_album = album[n];
        for (int t = 1; t <= reset_album.track_count && t < MAX_ENTRIES; ++t) {
            AlbumEntry& e = reset_album.entries[t];
            e.last_picked = e.last_played = e.play_count = 0;
        }
        replace_album(n, reset_album);
        return true;
    }
    reset_next = 0;
    return false;
}

void reset_statistics(Message& msg)
{
    echo(msg);
    if (!master) return;
    reset_next = FIRST_CATALOGUE;
    run_between_messages(reset_one_album);
}

void delete_playlist(Message& msg)
{
    const char* name = msg.text;
    if (strlen(name) > DELETE_NAME_MAX || !plain_file_name(name)) {
        echo(msg);
        return;
    }
    char path[300];
    snprintf(path, sizeof path, "%s/%s", "PlayLists", name);
    unlink(path);
    clear_message(dropped, OFFLINE_PLIST_UPDATE);
    dropped.p3 = FAILED;
    snprintf(dropped.text, sizeof dropped.text, "%s\n", name);
    echo(msg);
    send_msg(dropped, DEST_CLIENTS);
}

void send_time(Message& msg)
{
    msg.p2 = msg.p3 = 0;
    snprintf(msg.text, sizeof msg.text, "%8.8lX\n", static_cast<unsigned long>(time(nullptr)));
    echo(msg);
}

// Names of a directory listing, in the order the request asks for.
bool listed_before(const std::string& a, const std::string& b, bool descending)
{
    int c = strcmp(a.c_str(), b.c_str());  // compares the bytes as unsigned values
    return descending ? c > 0 : c < 0;
}

}  // namespace

void edit_file_data(Message& msg)
{
    const char* tilde = strchr(msg.text, '~');
    if (!tilde || !valid_album(msg.p2) || msg.p3 < 0 || msg.p3 >= MAX_ENTRIES) {
        echo(msg);
        return;
    }
    int a = static_cast<int>(msg.p2);
    // Edited aside: a file that cannot be written leaves the table as it is.
    static Album edited;
    edited = album[a];
    AlbumEntry& e = edited.entries[msg.p3];
    size_t old_len = std::min<size_t>(tilde - msg.text, EDIT_PIECE_MAX);
    size_t new_len = std::min(strlen(tilde + 1), EDIT_PIECE_MAX);
    replace_in_field(msg.code == EDIT_ARTIST ? e.artist : e.title, msg.text, old_len,
                     tilde + 1, new_len);
    if (replace_album(a, edited) != 0) {
        answer_failed(msg);
        return;
    }
    echo(msg);
}

void send_history(Message& msg)
{
    msg.code = HISTORY;
    msg.p2 = 0;
    HistoryReader* reader = reader_of(msg.origin);
    if (!reader) {
        char resolved[PATH_MAX];
        FILE* file = nullptr;
        reader = free_reader();
        if (!reader) errno = EMFILE;
        else if (strlen(msg.text) > HISTORY_PATH_MAX) errno = ENAMETOOLONG;
        else if (inside_root(msg.text, resolved)) file = open_root_file(resolved);
        if (!file) {
            mevralog("Problem opening history folder - %s", strerror(errno));
            msg.text[0] = '\0';
            echo(msg);
            return;
        }
        *reader = HistoryReader{msg.origin, file};
    }
    char line[HISTORY_LINE_MAX + 1];
    if (fgets(line, sizeof line, reader->file)) {
        if (char* nl = strchr(line, '\n')) memmove(nl, nl + 1, strlen(nl));
        if (char* cr = strchr(line, '\r')) memmove(cr, cr + 1, strlen(cr));
        if (line[0]) {
            msg.p2 = 1;
            set_text(msg, line);
        }
    }
    if (msg.p2 == 0) {
        fclose(reader->file);
        *reader = HistoryReader{0, nullptr};
        msg.text[0] = '\0';
    }
    echo(msg);
}

void history_reader_gone(int64_t origin)
{
    if (HistoryReader* reader = reader_of(origin)) {
        fclose(reader->file);
        *reader = HistoryReader{0, nullptr};
    }
}

void send_directory(Message& msg)
{
    msg.code = DIRLIST;
    char resolved[PATH_MAX];
    DIR* dir = nullptr;
    if (strlen(msg.text) <= DIRLIST_PATH_MAX && inside_root(msg.text, resolved))
        dir = opendir(resolved);
    if (!dir) {
        mevralog("Problem opening directory: %s", msg.text);
        msg.text[0] = '\0';
        echo(msg);
        return;
    }
    bool descending = msg.p3 != 0;
    std::vector<std::string> names;
    try {
        for (;;) {
            errno = 0;
            dirent* d = readdir(dir);
            if (!d) break;
            if (d->d_name[0] != '.') names.emplace_back(d->d_name);
        }
    } catch (const std::bad_alloc&) {
        closedir(dir);
        mevralog("Malloc failed");
        msg.text[0] = '\0';
        echo(msg);
        return;
    }
    if (errno != 0) {
        mevralog("Error reading directory %s - %s", msg.text, strerror(errno));
        closedir(dir);
        return;
    }
    closedir(dir);
    std::sort(names.begin(), names.end(), [descending](const std::string& a, const std::string& b) {
        return listed_before(a, b, descending);
    });

    int64_t limit = msg.p2;
    msg.p2 = 0;
    size_t len = 0;
    int64_t count = 0;
    for (const std::string& name : names) {
        if (limit != 0 && count >= limit) break;
        // A long name must still fit whole, so the listing may stop a little early.
        if (len > DIRLIST_TEXT_FULL || len + name.size() + 1 > MESSAGE_TEXT_MAX) {
            msg.p2 = 1;
            break;
        }
        char path[PATH_MAX + 256];
        snprintf(path, sizeof path, "%s/%s", resolved, name.c_str());
        struct stat st;
        if (stat(path, &st) != 0 || (st.st_size == 0 && descending)) continue;
        memcpy(msg.text + len, name.data(), name.size());
        len += name.size();
        msg.text[len++] = '\n';
        ++count;
    }
    msg.text[len] = '\0';
    msg.p3 = count;
    echo(msg);
}

void send_file_data(Message& msg)
{
    switch (msg.code) {
    case EDIT_ARTIST:
    case EDIT_TITLE: edit_file_data(msg); break;
    case HISTORY: send_history(msg); break;
    case DIRLIST: send_directory(msg); break;
    case GETTIME: send_time(msg); break;
    case RESET: reset_statistics(msg); break;
    case DELETE: delete_playlist(msg); break;
    default: break;  // 32 and 40..47 carry nothing
    }
}
