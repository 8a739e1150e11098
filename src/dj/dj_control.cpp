#include "dj/dj_control.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <sys/socket.h>
#include <unistd.h>

#include "catalogue/album.h"
#include "catalogue/deletion.h"
#include "catalogue/links.h"
#include "cd/cd_control.h"
#include "cd/retrieval.h"
#include "dj/dj_children.h"
#include "dj/picker.h"
#include "dj/track_slot.h"
#include "playlists/chain.h"
#include "playlists/playlist_control.h"
#include "playlists/progression.h"
#include "server/children.h"
#include "server/config.h"
#include "server/log.h"
#include "server/send.h"
#include "server/service.h"
#include "server/startup.h"
#include "sound/audio_clients.h"
#include "sound/output.h"
#include "sound/player.h"

namespace {

// Messages the handler hands to the playlist handler, apart from the one it
// was given.
Message queue_edit;

// Pause and skip go to the output, which holds what is heard, while a
// player runs; an output that has just ended makes it fail, which is no
// matter.
void signal_player(int sig, int value)
{
    if (play_pid <= 0) return;
    signal_output(sig, value);
}

void edit_queue(int code, int64_t origin, int64_t p2, int64_t p3)
{
    clear_message(queue_edit, code);
    queue_edit.origin = origin;
    queue_edit.p2 = p2;
    queue_edit.p3 = p3;
    set_text(queue_edit, QUEUE_NAME);
    playlist_control(queue_edit);
}

// Children report only on their own socket pairs.  A network client that
// sends a report's code is not a child and changes nothing.
bool from_child(const Message& msg, const SocketPair& pair) { return msg.origin == pair[1]; }

// Every client hears at once that the music stops or goes on.
void tell_paused(bool paused)
{
    static Message told;
    clear_message(told, PAUSED);
    told.p2 = paused ? 1 : 0;
    send_msg(told, DEST_CLIENTS);
}

void toggle_pause()
{
    signal_player(pause_signal(), 0);
    output_paused = !output_paused;
    tell_paused(output_paused);
}

void go(Message& msg)
{
    acknowledge(msg);
    if (auto_dj_state == DJ_PAUSED) {
        if (play_pid > 0) toggle_pause();
        auto_dj_state = DJ_PLAYING;
    } else {
        auto_dj_state = DJ_RUNNING;
        cd_on_go();
        mevralog("Mevra Running");
    }
}

void pause(Message&)
{
    if (play_pid <= 0) return;
    toggle_pause();
    if (auto_dj_state == DJ_PLAYING)
        auto_dj_state = DJ_PAUSED;
    else if (auto_dj_state == DJ_PAUSED)
        auto_dj_state = DJ_PLAYING;
}

void skip(Message& msg)
{
    signal_player(skip_signal(), 0);
    // A skip while paused ends the track at once and lets the music go on.
    if (play_pid > 0 && output_paused) {
        output_paused = false;
        tell_paused(false);
    }
    acknowledge(msg);
    // Eight seconds left, not paused: about what the fade takes.
    msg.code = PLIST_NOW;
    snprintf(msg.text, sizeof msg.text, "%d %d %d\n", 8, 0, 0);
    send_msg(msg, DEST_OTHERS);
}

// VOLUME: p2 0..100 sets the volume, anything else asks for it; the answer
// carries it in p2, and a change goes to every other client.
void volume(Message& msg)
{
    bool change = msg.p2 >= 0 && msg.p2 <= 100 && msg.p2 != current_volume();
    if (change) set_volume(static_cast<int32_t>(msg.p2));
    msg.p2 = current_volume();
    msg.p3 = 0;
    msg.text[0] = '\0';
    send_msg(msg, DEST_ORIGIN);
    if (change) send_msg(msg, DEST_OTHERS);
}

void stop(Message&)
{
    if (auto_dj_state != DJ_STOPPED) auto_dj_state = DJ_STOPPING;
    mevralog("Mevra Stopping");
}

// A picked track that belongs to a chain brings the whole chain, from its
// head, into the queue; the DJ picks again.
bool queue_chain(int a, int t)
{
    if (!track_linking) return false;
    TrackRef members[LINK_CHAIN_MAX];
    int n = chain_members(a, t, members, LINK_CHAIN_MAX);
    if (n == 0) return false;
    pending_track.state = SLOT_EMPTY;
    pending_track.album_no = pending_track.track_no = 0;
    for (int i = 0; i < n; ++i)
        edit_queue(PLIST_ADD, 0, members[i].album_no, members[i].track_no);
    return true;
}

int track_picked(Message& msg)
{
    if (!from_child(msg, pick_sock)) return 0;
    pending_track.pid = 0;
    if (pending_track.state != SLOT_PICKING) return 0;  // nobody waits for this pick
    int a = static_cast<int>(msg.p2), t = static_cast<int>(msg.p3);
    if (!valid_album(a) || t < 0 || t >= MAX_ENTRIES) {
        // The picker found nothing it could play: try again only once the
        // catalogue has changed.
        pending_track.state = SLOT_EMPTY;
        if (a == NO_ALBUM) note_nothing_picked();
        return 0;
    }
    int toggle_used = 0, count = 0;
    long rest = 0;
    sscanf(msg.text, "%d %d %ld", &toggle_used, &count, &rest);
    if ((a == last_picked_album && t == last_picked_track) ||
        (count > max_recent && check_recent(a, t))) {
        start_pick(rest / 2);
        return 0;
    }
    last_picked_album = a;
    last_picked_track = t;
    AlbumEntry& e = album[a].entries[t];
    if (e.last_played == 0) e.last_played = e.last_picked;
    e.last_picked = time(nullptr);
    if (queue_chain(a, t)) return 0;

    char path[32];
    track_file_name(a, t, path, sizeof path);
    FILE* f = fopen(path, "re");
    if (!f) {
        mevralog("Cannot open WAV file: %s - %s", path, strerror(errno));
        // The file went between the pick and now (taken offline, say).
        // Left waiting, the slot would stop the DJ picking for good.
        pending_track.state = SLOT_EMPTY;
        return -1;
    }
    pending_track.album_no = a;
    pending_track.track_no = t;
    pending_track.entry = &e;
    pending_track.state = SLOT_PREPARING;
    pending_track.pick_toggle ^= 1;
    pending_track.file = f;
    start_preparer(pending_track);
    return 0;
}

void track_prepared(Message& msg)
{
    if (!from_child(msg, prep_sock)) return;
    long start = 0, end = 0;
    float scale = 0;
    int pseudo = 0;
    sscanf(msg.text, "%ld %ld %f %d", &start, &end, &scale, &pseudo);
    TrackSlot* slot = msg.p2 == SLOT_PREPARING ? &pending_track : &playlist_track;
    int32_t preparing = msg.p2 == SLOT_PREPARING ? SLOT_PREPARING : SLOT_PLIST_PREPARING;
    // A report for another track comes from a preparer whose slot was
    // emptied and filled again since.
    if (slot->state != preparing || msg.p1 != slot->album_no || msg.p3 != slot->track_no) return;
    if (slot == &pending_track) {
        pending_track.state = SLOT_READY;
        pending_preparer = 0;
    } else {
        playlist_track.state = SLOT_PLIST_READY;
        playlist_preparer = 0;
    }
    slot->start = start;
    slot->end = end;
    slot->scale = scale;
    slot->pseudo_stereo = pseudo;
}

void track_played(Message& msg)
{
    if (!from_child(msg, play_sock)) return;
    play_pid = 0;
    if (playing_track.album_no == NO_TRACK_ALBUM) return;
    clear_unusable_entry();
    if (playing_track.file) fclose(playing_track.file);
    playing_track.file = nullptr;
    int a = playing_track.album_no, t = playing_track.track_no;
    read_album(a);
    AlbumEntry& e = album[a].entries[t];
    if (a < FIRST_TEMPORARY) {
        e.last_picked = e.last_played = time(nullptr);
        ++e.play_count;
        if (!e.online && retrieve_track.album_no == a && retrieve_track.track_no == t) {
            retrieve_track.album_no = NO_TRACK_ALBUM;
            retrieve_track.retrieving = 0;
            static Message cancelled;
            clear_message(cancelled, CANCELLED);
            cancelled.p2 = a;
            cancelled.p3 = t;
            send_msg(cancelled, DEST_CLIENTS);
        }
    } else {
        e.play_count = 0;
        char path[32];
        track_file_name(a, t, path, sizeof path);
        unlink(path);
    }
    write_album(a);
    playing_track.album_no = NO_TRACK_ALBUM;
    if (auto_dj_state == DJ_STOPPING) {
        auto_dj_state = DJ_STOPPED;
        mevralog("Mevra Stopped");
    } else if (auto_dj_state == DJ_PLAYING) {
        auto_dj_state = DJ_RUNNING;
    }
    if (master) {
        edit_queue(PLIST_HISTORY, msg.origin, msg.p2, msg.p3);
        garbage_collect();
    }
    check_retrieves(NO_ALBUM);
}

void audio(Message& msg)
{
    int d = static_cast<int>(msg.origin);
    bool on = msg.p2 == 0;
    for (ClientSlot& slot : clients)
        if (slot.in_use && slot.fd == d) slot.audio = on ? 1 : 0;
    if (on)
        register_audio_client(d);
    else
        unregister_audio_client(d);
}

// The children first, so that nothing plays or rips on without the server.
[[noreturn]] void end_children_and_exit()
{
    for (int pid : {cd_pid, play_pid, output_pid, prep_pid, pending_preparer, playlist_preparer,
                    pending_track.pid})
        if (pid > 0) kill(pid, SIGKILL);
    kill_cd_children();
    shutdown(c_sock, SHUT_RDWR);
    close(c_sock);
    mevralog("Mevra service has been stopped");
    exit(0);
}

[[noreturn]] void stop_service(Message& msg)
{
    msg.code = SERVICE_STOPPED;
    send_msg(msg, DEST_OTHERS);
    end_children_and_exit();
}

// REBOOT, SHUTDOWN and STOP_SERVICE: accepted only from the console when
// there is one.  false when the handler has nothing more to do.
bool system_request(Message& msg)
{
    msg.p3 = 0;
    msg.text[0] = '\0';
    if (console_fd != 0 && msg.origin != console_fd) {
        msg.p2 = 0;
        send_msg(msg, DEST_ORIGIN);
        return false;
    }
    msg.p2 = 1;
    send_msg(msg, DEST_ORIGIN);
    const char* command = nullptr;
    switch (msg.code) {
    case STOP_SERVICE: stop_service(msg);
    case REBOOT:
        mevralog("System going down for re-boot");
        command = cfg_or("REBOOT_COMMAND", default_reboot_command);
        break;
    default:
        mevralog("System is being shut down");
        command = cfg_or("SHUTDOWN_COMMAND", default_shutdown_command);
        break;
    }
    // The setting is the administrator's own command line, run as such.
    char line[1024];
    snprintf(line, sizeof line, "%s", command);
    if (!run_detached_command(line)) mevralog("Cannot run %s - %s", line, strerror(errno));
    return false;
}

// A slot whose preparer died: its file is closed and the slot is free again.
void give_up_slot(TrackSlot& slot)
{
    mevralog("Prepare ended without TRACK_PREPARED: %04d/%02d not used", slot.album_no,
             slot.track_no);
    if (slot.file) fclose(slot.file);
    slot.file = nullptr;
    slot.state = SLOT_EMPTY;
    slot.album_no = slot.track_no = 0;
}

}  // namespace

void run_scheduling_step()
{
    if (master && auto_dj_state == DJ_RUNNING) process_playlist();
}

void dj_common_end(Message& msg, bool ack)
{
    if (ack) acknowledge(msg);
    run_scheduling_step();
}

int dj_control(Message& msg)
{
    bool ack = false;
    switch (msg.code) {
    case GO: go(msg); break;
    case PAUSE: pause(msg); ack = true; break;
    case SKIP: skip(msg); break;
    case STOP: stop(msg); ack = true; break;
    case TRACK_PICKED:
        if (track_picked(msg) < 0) return -1;
        break;
    case TRACK_PREPARED: track_prepared(msg); break;
    case TRACK_PLAYED:
        track_ending = true;
        track_played(msg);
        dj_common_end(msg, false);
        track_ending = false;
        return 0;
    case PULSE_ERROR:
        if (from_child(msg, play_sock) && playing_track.album_no != NO_TRACK_ALBUM) start_player();
        break;
    case AUDIO: audio(msg); ack = true; break;
    case VOLUME: volume(msg); break;
    case REBOOT:
    case SHUTDOWN:
    case STOP_SERVICE:
        if (!system_request(msg)) return 0;
        break;
    default: break;
    }
    dj_common_end(msg, ack);
    return 0;
}

bool dj_child_ended(int pid)
{
    if (pid == output_pid) {
        // A player waits for it with its blocks: the next output takes them.
        output_pid = 0;
        mevralog("Output ended: started again");
        if (play_pid > 0) start_output();
        return true;
    }
    // Whatever the child reported before it ended is served first; only a
    // report that never came is made good.
    if (pid == play_pid) {
        serve_waiting_messages(play_sock[1]);
        if (play_pid == pid && playing_track.album_no != NO_TRACK_ALBUM) {
            mevralog("Player ended without TRACK_PLAYED: %04d/%02d counted as played",
                     playing_track.album_no, playing_track.track_no);
            clear_message(queue_edit, TRACK_PLAYED);
            queue_edit.origin = play_sock[1];
            queue_edit.p2 = playing_track.album_no;
            queue_edit.p3 = playing_track.track_no;
            dj_control(queue_edit);
        }
        return true;
    }
    if (pid == pending_track.pid) {
        serve_waiting_messages(pick_sock[1]);
        if (pending_track.pid == pid) {
            mevralog("Picker ended without TRACK_PICKED");
            pending_track.pid = 0;
            if (pending_track.state == SLOT_PICKING) pending_track.state = SLOT_EMPTY;
            if (master) process_playlist();
        }
        return true;
    }
    if (pid == pending_preparer || pid == playlist_preparer) {
        serve_waiting_messages(prep_sock[1]);
        bool lost = false;
        if (pid == pending_preparer && pending_track.state == SLOT_PREPARING) {
            give_up_slot(pending_track);
            lost = true;
        }
        if (pid == playlist_preparer && playlist_track.state == SLOT_PLIST_PREPARING) {
            mark_entry_unusable(playlist_track.album_no, playlist_track.track_no);
            give_up_slot(playlist_track);
            lost = true;
        }
        if (pid == pending_preparer) pending_preparer = 0;
        if (pid == playlist_preparer) playlist_preparer = 0;
        if (lost && master) process_playlist();
        return true;
    }
    return false;
}

void end_service()
{
    static Message stopped;
    clear_message(stopped, SERVICE_STOPPED);
    stopped.origin = 0;
    stopped.p2 = 1;
    send_msg(stopped, DEST_OTHERS);
    end_children_and_exit();
}
