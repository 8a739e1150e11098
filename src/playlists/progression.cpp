/*
 * Each call of process_playlist moves an active DJ one step on: it gives an idle player a ready
 * track, has the next queue entry prepared and starts a pick when the DJ's own slot is empty.
 * Tracks pass through shared slots: scan_playlist fills playlist_track, choose_playing_track
 * copies either that slot or pending_track into playing_track, and start_player plays from there.
 * The copy takes the open file along, so the source slot is then emptied without closing it. After
 * a queue edit, follow_queue_order decides whether the entry in playlist_track may stay.
 */
#include "playlists/progression.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "catalogue/album.h"
#include "cd/cd_control.h"
#include "dj/dj_children.h"
#include "dj/picker.h"
#include "dj/track_slot.h"
#include "playlists/chain.h"
#include "playlists/playlist_control.h"
#include "server/config.h"
#include "server/log.h"
#include "server/startup.h"
#include "sound/output.h"
#include "sound/player.h"
#include "sound/sound_constants.h"

int32_t archived;
int32_t archive_hour = default_archive_hour;

namespace {

// The server's own PLIST_NOW, apart from the message being handled.
Message now_playing;

bool dj_active()
{
    return auto_dj_state == DJ_PLAYING || auto_dj_state == DJ_RUNNING ||
           auto_dj_state == DJ_PAUSED;
}

// Resets only the state and the track numbers; the file pointer stays as it was, so an open file
// must already have been closed or copied to another slot.
void empty_slot(TrackSlot& slot)
{
    slot.state = SLOT_EMPTY;
    slot.album_no = 0;
    slot.track_no = 0;
}

// The slot a track plays from next: a ready queue entry always wins; the
// DJ's own ready choice plays when the queue has nothing ready.
bool choose_playing_track()
{
    if (playlist_track.state == SLOT_PLIST_READY) {
        playing_track = playlist_track;
        return true;
    }
    // A scan yields at best an entry in preparation, never a ready one. Such an entry holds back
    // the DJ's own choice until track_ending is set.
    if (playlist_track.state == SLOT_EMPTY) scan_playlist();
    bool overtake = playlist_track.state == SLOT_EMPTY ||
                    (playlist_track.state == SLOT_PLIST_PREPARING && track_ending);
    if (overtake && pending_track.state == SLOT_READY) {
        // The half-prepared queue entry's file belongs to no other slot.
        if (playlist_track.state == SLOT_PLIST_PREPARING && playlist_track.file) {
            fclose(playlist_track.file);
            playlist_track.file = nullptr;
            playlist_preparer = 0;
        }
        playing_track = pending_track;
        empty_slot(pending_track);
        return true;
    }
    return false;
}

void archive_at_night()
{
    int hour = archive_hour;
    if (hour < 0 || hour > 23) return;
    time_t t = time(nullptr);
    struct tm lt;
    localtime_r(&t, &lt);
    // The flag limits archiving to one run in the chosen hour and is cleared in the hour after.
    // For hour 23, (23 + 1) % 24 is 0, so the hour from midnight clears it.
    if (lt.tm_hour == (hour + 1) % 24 && archived) {
        archived = 0;
    } else if (lt.tm_hour == hour && !archived) {
        archive_logs();
        archived = 1;
        mevralog("Logs archived");
    }
}

}  // namespace

void read_archive_hour()
{
    const char* value = get_cfg_item("ARCHIVE_HOUR", 0);
    // A missing or empty key keeps the default hour.
    if (!*value) return;
    char* end;
    long h = strtol(value, &end, 10);
    // The whole value must be a number: "4" gives 4, "4x" gives -1. A value such as 25 is stored
    // as it stands and archive_at_night turns it away.
    archive_hour = *end == '\0' ? static_cast<int32_t>(h) : -1;  // "none" and the like: never
}

void process_playlist()
{
    if (!dj_active()) return;
    check_artists();
    if (playing_track.album_no == NO_TRACK_ALBUM && choose_playing_track()) {
        // Emptied before the scan below, which can then prepare the entry that follows in this
        // same step.
        empty_slot(playlist_track);
        start_player();
    }
    if (playlist_track.state == SLOT_EMPTY) scan_playlist();
    if (pending_track.state == SLOT_EMPTY && online_tracks > 0 && picking_allowed()) {
        start_pick(pick_timeout);
    }
    archive_at_night();
}

int scan_playlist()
{
    read_playlist(QUEUE_NAME);
    const ChainNode* n = plist_head;
    for (; n; n = n->next) {
        // The match is by album and track number, so a second entry of the playing track is passed
        // over as well.
        if (n->album_no == playing_track.album_no && n->track_no == playing_track.track_no) continue;
        if (entry_unusable(n->album_no, n->track_no)) continue;
        if (verify_track(n->album_no, n->track_no)) break;
    }
    if (!n) {
        empty_slot(playlist_track);
        return 0;
    }
    playlist_track.album_no = n->album_no;
    playlist_track.track_no = n->track_no;
    playlist_track.entry = n->entry;
    char path[32];
    track_file_name(n->album_no, n->track_no, path, sizeof path);
    FILE* f = fopen(path, "re");
    if (!f) {
        mevralog("Cannot open WAV file: %s - %s", path, strerror(errno));
        // The state has not been advanced, so a slot that was empty is scanned for again in a
        // later step.
        return 0;
    }
    playlist_track.file = f;
    playlist_track.state = SLOT_PLIST_PREPARING;
    start_preparer(playlist_track);
    return 1;
}

void follow_queue_order()
{
    TrackSlot& s = playlist_track;
    if (s.state != SLOT_PLIST_PREPARING && s.state != SLOT_PLIST_READY) return;
    for (const ChainNode* n = plist_head; n; n = n->next) {
        if (n->album_no == playing_track.album_no && n->track_no == playing_track.track_no) continue;
        if (entry_unusable(n->album_no, n->track_no)) continue;
        // Tested before verify_track, so the entry in the slot keeps its place without its file
        // being opened again. An earlier entry that fails verification does not displace it.
        if (n->album_no == s.album_no && n->track_no == s.track_no) return;  // still next
        if (verify_track(n->album_no, n->track_no)) break;  // another entry now comes first
    }
    let_go_of(s);
}

int verify_track(int album_no, int track_no)
{
    // The range checks must come first, since both numbers index the album table below.
    if (!valid_album(album_no) || track_no < 0 || track_no >= MAX_ENTRIES) return 0;
    if (!album[album_no].entries[track_no].online) return 0;
    char path[32];
    track_file_name(album_no, track_no, path, sizeof path);
    FILE* f = fopen(path, "re");
    if (!f) {
        mevralog("MediaFile %4.4d_%2.2d not found - %s", album_no, track_no, strerror(errno));
        return 0;
    }
    char header[wav_header_size];
    if (fread(header, 1, sizeof header, f) < sizeof header) {
        mevralog("Cannot read WAV file header %s - %s", path, strerror(errno));
        fclose(f);
        return 0;
    }
    fclose(f);
    if (memcmp(header, "RIFF", 4) == 0) return 1;
    mevralog("%s is not a WAV file", path);
    return 0;
}

void start_player()
{
    fseek(playing_track.file, playing_track.start, SEEK_SET);
    // When the output does not start, play_track is skipped and both failures end in the same -1
    // branch.
    play_pid = start_output() < 0 ? -1 : play_track(playing_track);
    if (play_pid < 0) {
        mevralog("Fatal error: Closing Mevra Server.");
        if (cd_pid) kill(cd_pid, SIGKILL);
        kill_cd_children();
        exit(1);
    }
    auto_dj_state = DJ_PLAYING;
    playing_time = static_cast<int32_t>((playing_track.end - playing_track.start) / bytes_per_second);
    then = time(nullptr);

    clear_message(now_playing, PLIST_NOW);
    now_playing.origin = master_sock;
    now_playing.p2 = playing_track.album_no;
    now_playing.p3 = playing_track.track_no;
    set_text(now_playing, QUEUE_NAME);
    playlist_control(now_playing);
}
