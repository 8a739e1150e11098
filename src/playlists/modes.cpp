/*
 * Answers clients that ask for or change the playing mode and the selection playlist.
 * playing_mode_change is the entry point: it brings the remaining time up to date, then picks a
 * handler by message code. Handlers reply in the request's own Message, overwriting its code,
 * fields and text as they go, so whatever is still needed must be copied out before the first
 * reply. While a console client is registered, changes from other clients are refused, though
 * queries still get their answers.
 */
#include "playlists/modes.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <strings.h>

#include "cd/cd_info.h"
#include "dj/track_slot.h"
#include "playlists/chain.h"
#include "playlists/playlist_file.h"
#include "server/log.h"
#include "server/root_file.h"
#include "server/send.h"
#include "server/service.h"
#include "server/startup.h"

char selection_playlist[80];

namespace {

// The remaining time of the playing track, counted down on every request
// except while paused.
void count_down()
{
    if (auto_dj_state == DJ_PAUSED) return;
    time_t now = time(nullptr);
    // then moves forward with each subtraction so that no second is counted twice: with then at
    // 100, now at 107 and 200 left, 193 remain and the next request counts from 107.
    playing_time -= static_cast<int32_t>(now - then);
    then = now;
}

bool refused_for_not_console(Message& msg)
{
    // A console_fd of 0 means no console is registered, and then every client may make changes;
    // the refusal is marked by p2 0 and p3 1.
    if (console_fd == 0 || msg.origin == console_fd) return false;
    msg.p2 = 0;
    msg.p3 = 1;
    send_msg(msg, DEST_ORIGIN);
    return true;
}

void get_mode(Message& msg)
{
    msg.p2 = play_mode;
    send_msg(msg, DEST_ORIGIN);
    // With nothing playing, the mode is the whole answer; otherwise a second message, PLIST_NOW,
    // follows with the track, its remaining time and a paused flag.
    if (playing_track.album_no == NO_TRACK_ALBUM) return;
    msg.code = PLIST_NOW;
    msg.p2 = playing_track.album_no;
    msg.p3 = playing_track.track_no;
    snprintf(msg.text, sizeof msg.text, "%d %d %d\n", playing_time,
             auto_dj_state == DJ_PAUSED ? 1 : 0, 0);
    send_msg(msg, DEST_ORIGIN);
}

// The name in PlayLists that equals name without regard to case, spelled
// as on disk, into found; false when there is none.  -1 when the directory
// cannot be read.
int find_playlist(const char* name, char* found, size_t size)
{
    DIR* d = opendir(PLAYLIST_DIR);
    if (!d) return -1;
    int result = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // A longer name is passed over rather than cut, because a cut name would no longer open
        // the file.
        if (strcasecmp(e->d_name, name) == 0 && strlen(e->d_name) < size) {
            snprintf(found, size, "%s", e->d_name);
            result = 1;
            break;
        }
    }
    closedir(d);
    return result;
}

void set_plist(Message& msg)
{
    if (refused_for_not_console(msg)) return;
    char found[sizeof selection_playlist];
    // A name that could not be a playlist's is answered like one not found.
    int lookup = playlist_name_valid(msg.text) ? find_playlist(msg.text, found, sizeof found) : 0;
    if (lookup < 0) {
        mevralog("Problem opening directory: %s", PLAYLIST_DIR);
        msg.p2 = 0;
        msg.p3 = 3;
        msg.text[0] = '\0';
        send_msg(msg, DEST_ORIGIN);
        return;
    }
    // Both are saved because the answer is written over p2 and p3.
    int64_t new_mode = msg.p2, announce = msg.p3;
    msg.p2 = 1;
    if (lookup == 0) {
        msg.p2 = 0;
        msg.p3 = 2;
        send_msg(msg, DEST_ORIGIN);
        return;
    }
    char path[PLAYLIST_PATH_SIZE];
    playlist_path(path, found);
    if (FILE* f = open_root_file(path)) {
        // Starting last at a line feed makes an empty file count 0 lines, while two lines without
        // a final line feed count 2: one line feed plus the unfinished line.
        int lines = 0, last = '\n';
        for (int c; (c = fgetc(f)) != EOF; last = c)
            if (c == '\n') ++lines;
        if (last != '\n') ++lines;  // a last line without its line feed
        fclose(f);
        if (lines < 2) {
            mevralog("Playlist \"%s\" is too small: %d entries", path, lines);
            msg.p2 = 0;
            msg.p3 = 3;
        } else {
            snprintf(selection_playlist, sizeof selection_playlist, "%s", found);
        }
    } else {
        mevralog("Problem opening playlist file \"%s\" for read", msg.text);
        msg.p2 = 0;
        msg.p3 = 2;
    }
    send_msg(msg, DEST_ORIGIN);
    if (new_mode != 0) play_mode = static_cast<int>(new_mode);
    if (announce != 0) {
        msg.code = CHANGE_MODE;
        msg.p2 = play_mode;
        msg.p3 = 1;
        set_text(msg, selection_playlist);
        send_msg(msg, DEST_CLIENTS);
    }
    send_msg(msg, DEST_ORIGIN);
}

// The CD status a client is told of when it changes the mode.
void send_cd_status(Message& msg)
{
    msg.code = static_cast<uint64_t>(cd_info.ident_code);
    msg.p2 = cd_info.album_no;
    msg.p3 = cd_info.ident_p3;
    snprintf(msg.text, sizeof msg.text, "%8.8lX", static_cast<unsigned long>(cd_info.disc_id));
    send_msg(msg, DEST_ORIGIN);
}

void set_mode(Message& msg)
{
    msg.p2 = 1;
    msg.p3 = 0;
    msg.text[0] = '\0';
    if (refused_for_not_console(msg)) return;
    int old_mode = play_mode;
    // Code 176 is mode 0, so 178 gives 2 and 191 gives 15.
    play_mode = static_cast<int>(msg.code) - 176;
    // Past the refusal above, either there is no console or the sender is it, so any other mode
    // code from the console gives up the role.
    if (msg.code == CONSOLE)
        console_fd = static_cast<int>(msg.origin);
    else if (msg.origin == console_fd)
        console_fd = 0;
    send_msg(msg, DEST_ORIGIN);
    if (play_mode != old_mode && master) {
        msg.code = CHANGE_MODE;
        msg.p2 = play_mode;
        msg.p3 = 0;
        set_text(msg, selection_playlist);
        send_msg(msg, DEST_CLIENTS);
    }
    if (retrieve_track.album_no != NO_TRACK_ALBUM && master) {
        msg.code = RET_REQ;
        msg.p2 = retrieve_track.album_no;
        msg.p3 = retrieve_track.track_no;
        msg.text[0] = '\0';
        send_msg(msg, DEST_CLIENTS);
    }
    if (cd_info.disc_ready) send_cd_status(msg);
}

}  // namespace

void playing_mode_change(Message& msg)
{
    count_down();
    switch (msg.code) {
    case GET_PLIST:
        set_text(msg, selection_playlist);
        send_msg(msg, DEST_ORIGIN);
        break;
    case GET_MODE: get_mode(msg); break;
    case CHANGE_MODE: break;
    case SET_PLIST: set_plist(msg); break;
    default:
        if ((msg.code >= 176 && msg.code <= 182) || (msg.code >= 188 && msg.code <= 191))
            set_mode(msg);
        break;
    }
}
