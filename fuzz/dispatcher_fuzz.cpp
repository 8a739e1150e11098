// The dispatcher and every handler behind it, on a Master or a Local with
// the DJ stopped: a few messages of any codes, numbers and texts from a
// client (or, on a Local, from its Master),
// on a small root set up once (albums, playlists, links, a history) and put
// back as it was before every input.  Children are never started: the
// codes that start the DJ, stop the server or run the system's commands are
// left out, and fork and kill fail loudly should anything else reach them.
// After every message the streams to the client, to a bystander and to the
// Master must still be framed messages, every loaded album within its
// bounds, and the queue's tracks within the table.
//
// An input is a role byte (odd: a Local) and a list of messages, each:
// code, album selector (on a Local, 128 and up: from the Master), track
// byte, length byte (255: two more bytes of length follow), and the text.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <vector>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include "catalogue/album.h"
#include "catalogue/requests.h"
#include "cd/cd_info.h"
#include "control/dispatch.h"
#include "dj/track_slot.h"
#include "fuzz_dir.h"
#include "playlists/chain.h"
#include "playlists/modes.h"
#include "server/send.h"
#include "server/service.h"
#include "server/startup.h"
#include "sound/audio_clients.h"

// Nothing here may start or signal a child: the DJ is stopped and no child
// runs, so a handler that gets this far is at fault.
extern "C" pid_t fork() { abort(); }
extern "C" int kill(pid_t, int) { abort(); }
extern "C" int sigqueue(pid_t, int, const union sigval) { abort(); }

namespace {

const std::map<std::string, std::string> root_files = {
    {"mevra.cfg",
     "SERVER_MODE = master\nSERVER_NAME = Fuzz\nMASTER_SERVER = 127.0.0.1\nMASTER_PORT = 7700\n"
     "LOOPBACK = 1\nPLAYING_MODE = Jukebox\nMASTER_ROOT = /\nFREEDB_HOST = 127.0.0.1\n"
     "FREEDB_HELLO = cddb hello fuzz host mevra 1.0\nTRACK_LINKING = 1\nNFS_MOUNTS = no\n"
     "REBOOT_COMMAND = /bin/false\nSHUTDOWN_COMMAND = /bin/false\n"},
    {"Data/cd0001",
     "Tone Artist\nTones\n00:09 - 00000000 0 2A0B5E03 0\n"
     "Tone Artist\nTone 1\n00:03 - 00000000 1 00000000 0\n"
     "Other Artist\nTone 2\n00:03 S 6457A1B2 1 6457A1B2 3\n"
     "Tone Artist\nTone 3\n00:03 N 00000000 0 00000000 0\n"},
    {"Data/cd0002",
     "Second\nPair\n00:04 - 00000000 0 00000000 0\n"
     "Second\nOne\n00:02 - 00000000 1 00000000 0\n"
     "Second\nTwo\n00:02 U 00000000 1 00000000 0\n"},
    {"Data/cd9000",
     "Temporary\nImport\n00:01 - 00000000 0 00000000 0\n"
     "Temporary\nOnly\n00:01 - 00000000 1 00000000 0\n"},
    {"PlayLists/current.lst",
     "6457A1B2 0001/01 Tone Artist                  - Tone 1                        [00:03]\n"
     "6457A1B3 0002/02 Second                       - Two                           [00:02]\n"
     "6457A1B4 9000/01 Temporary                    - Only                          [00:01]\n"},
    {"PlayLists/party.lst",
     "00000000 0001/02 Other Artist                 - Tone 2                        [00:03]\n"
     "00000000 0002/01 Second                       - One                           [00:02]\n"},
    {"history.hst",
     "6457A1B2 0001/01 Tone Artist                  - Tone 1                        [00:03]\n"},
    {"Links/0001_01", "0001 01 0001 02\n"},
    {"Links/0001_02", "0001 01 0001 02\n"},
    {"Media/0001_01.wav", std::string(44, '\0')},
    {"Media/0001_02.wav", std::string(44, '\0')},
    {"Media/0002_01.wav", std::string(44, '\0')},
    {"Media/9000_01.wav", std::string(44, '\0')},
};
const char* const root_dirs[] = {".", "Data", "PlayLists", "Links", "Media", "Local", "Logs", "History"};

void put_file(const std::string& path, const std::string& text)
{
    unlink(path.c_str());  // whatever a handler left there, even a FIFO
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
    fchmod(fd, 0666);
    close(fd);
}

bool holds(const std::string& path, const std::string& text)
{
    static char buf[8192];
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return n == static_cast<ssize_t>(text.size()) && memcmp(buf, text.data(), text.size()) == 0;
}

// What changed in the root since it was last put back: most inputs change
// nothing or a file or two, and looking at every file costs more than the
// handlers do.
int changes = -1;
std::map<int, std::string> watched;  // watch descriptor: its directory's prefix

void watch_root()
{
    changes = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (changes < 0) abort();
    for (const char* dir : root_dirs) {
        int wd = inotify_add_watch(changes, dir, IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                                     IN_MOVED_FROM | IN_MOVED_TO);
        if (wd < 0) abort();
        watched[wd] = strcmp(dir, ".") == 0 ? "" : std::string(dir) + "/";
    }
}

// The paths that changed; "*" when the watches cannot tell (they overflowed).
std::vector<std::string> changed_paths()
{
    static char events[65536] __attribute__((aligned(alignof(inotify_event))));
    std::vector<std::string> paths;
    ssize_t n;
    while ((n = read(changes, events, sizeof events)) > 0) {
        for (char* p = events; p < events + n;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(p);
            if (e->mask & IN_Q_OVERFLOW)
                paths.push_back("*");
            else if (e->len > 0 && watched.count(e->wd))
                paths.push_back(watched[e->wd] + e->name);
            p += sizeof(inotify_event) + e->len;
        }
    }
    return paths;
}

bool is_root_dir(const std::string& path)
{
    for (const char* dir : root_dirs)
        if (path == dir) return true;
    return false;
}

// The root as it was: what a handler added goes, what it changed comes back.
void restore_root()
{
    for (const char* dir : root_dirs) {
        DIR* d = opendir(dir);
        if (!d) {
            mkdir(dir, 0777);
            continue;
        }
        std::string prefix = strcmp(dir, ".") == 0 ? "" : std::string(dir) + "/";
        while (dirent* e = readdir(d)) {
            std::string path = prefix + e->d_name;
            if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || strcmp(e->d_name, "..") == 0)) continue;
            if (root_files.count(path)) continue;
            bool is_root_dir = false;
            for (const char* r : root_dirs) is_root_dir |= prefix.empty() && path == r;
            if (is_root_dir) continue;
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        closedir(d);
    }
    for (const auto& [path, text] : root_files)
        if (!holds(path, text)) put_file(path, text);
}

// The album table as the root's files load it.  Only the slots near the
// ones the input named, the temporary albums and the root's own albums can
// have changed; they are copied back from here.
constexpr int low_slots = 16;
Album* loaded_low;        // albums 0..low_slots-1
Album* loaded_temporary;  // albums FIRST_TEMPORARY..ALBUM_SLOTS-1
int32_t loaded_max_album, loaded_online_tracks;

Album& loaded(int n)
{
    static Album empty;
    if (n < low_slots) return loaded_low[n];
    if (n >= FIRST_TEMPORARY) return loaded_temporary[n - FIRST_TEMPORARY];
    return empty;
}

// The albums the messages of an input named in p2.
int named[64];
int named_count;

void restore_album(int n)
{
    if (album[n].in_use || loaded(n).in_use || album[n].track_count != loaded(n).track_count)
        album[n] = loaded(n);
}

void restore_albums()
{
    for (int n = 0; n < low_slots; ++n) restore_album(n);
    for (int n = FIRST_TEMPORARY; n < ALBUM_SLOTS; ++n) restore_album(n);
    for (int i = 0; i < named_count; ++i) album[named[i]] = loaded(named[i]);
    named_count = 0;
    max_album = loaded_max_album;
    online_tracks = loaded_online_tracks;
}

int client_peer, bystander_peer, master_peer;
int client_fd, bystander_fd;

void connect_clients()
{
    int a[2], b[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b) != 0)
        abort();
    client_fd = a[0];
    client_peer = a[1];
    bystander_fd = b[0];
    bystander_peer = b[1];
    // A Local's link to its Master: its writes block until the Master reads,
    // so the link holds more than any one message can make a Local send.
    int m[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m) != 0) abort();
    int room = 8 << 20;
    setsockopt(m[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(m[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    master_sock = m[0];
    master_peer = m[1];
}

void set_up()
{
    fuzz::enter_work_dir();
    restore_root();
    watch_root();
    if (!getcwd(mevra_root, sizeof mevra_root)) abort();
    master = 1;
    cd_present = 0;
    cd_rom[0] = '\0';
    track_linking = 1;
    pick_timeout = 864000;
    tracks_to_check = 1000;
    play_mode = 2;
    for (SocketPair* pair : {&play_sock, &pick_sock, &prep_sock, &rip_sock, &cdw_sock, &fd_sock, &cd_sock})
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, *pair) != 0) abort();
    c_sock = -1;
    load_catalogue();
    loaded_low = new Album[low_slots];
    loaded_temporary = new Album[ALBUM_SLOTS - FIRST_TEMPORARY];
    for (int n = 0; n < low_slots; ++n) loaded_low[n] = album[n];
    for (int n = FIRST_TEMPORARY; n < ALBUM_SLOTS; ++n) loaded_temporary[n - FIRST_TEMPORARY] = album[n];
    loaded_max_album = max_album;
    loaded_online_tracks = online_tracks;
    connect_clients();
}

// What the client table and the control process's state were at start.
void reset_state()
{
    for (int fd : {client_fd, bystander_fd}) {
        audio_client_gone(fd);
        history_reader_gone(fd);
        release_temporary_albums(fd);
    }
    for (ClientSlot& slot : clients) slot = ClientSlot{};
    clients[0] = ClientSlot{1, client_fd, 0, 0, 0};
    clients[1] = ClientSlot{1, bystander_fd, 0, 0, 0};
    console_fd = 0;
    reset_track_slots();
    auto_dj_state = DJ_STOPPED;
    cd_info = CdInfo{};
    exo_cd = known_cd = 0;
    selection_playlist[0] = '\0';
    free_chain(rvlist_head);
    rvlist_head = nullptr;
    read_playlist(QUEUE_NAME);
}

// A stream of whole messages, each header framed and within its bounds.
struct Stream {
    std::string pending;

    void take(int peer)
    {
        static char buf[65536];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) pending.append(buf, static_cast<size_t>(n));
        static Message m;
        size_t at = 0;
        while (pending.size() - at >= MESSAGE_HEADER_SIZE) {
            char header[MESSAGE_HEADER_SIZE + 1];
            memcpy(header, pending.data() + at, MESSAGE_HEADER_SIZE);
            header[MESSAGE_HEADER_SIZE] = '\0';
            // Each field its width and a space: a wider number would shift
            // every later byte of the stream.
            for (int sp : {2, 7, 12, 17, 22})
                if (header[sp] != ' ') abort();
            if (!parse_header(header, m) || m.length > MESSAGE_TEXT_MAX) abort();
            if (pending.size() - at - MESSAGE_HEADER_SIZE < m.length) break;
            if (memchr(pending.data() + at + MESSAGE_HEADER_SIZE, '\0', m.length)) abort();
            at += MESSAGE_HEADER_SIZE + m.length;
        }
        pending.erase(0, at);
    }
};
Stream client_stream, bystander_stream, master_stream;

void drain()
{
    for (int round = 0; round < 64; ++round) {
        client_stream.take(client_peer);
        bystander_stream.take(bystander_peer);
        master_stream.take(master_peer);
        bool waiting = false;
        for (ClientSlot& slot : clients) {
            if (!slot.in_use || slot.out_len == 0) continue;
            if (!send_backlog(slot)) abort();
            waiting |= slot.out_len > 0;
        }
        if (!waiting) break;
    }
    static char buf[65536];
    for (SocketPair* pair : {&play_sock, &pick_sock, &prep_sock, &rip_sock, &cdw_sock, &fd_sock, &cd_sock})
        while (recv((*pair)[0], buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
}

void check_state()
{
    // Clients that read what they are sent stay connected.
    if (!clients[0].in_use || clients[0].fd != client_fd || !clients[1].in_use) abort();
    for (int i = 0; i < named_count; ++i) {
        const Album& a = album[named[i]];
        if (a.in_use && (a.track_count < 0 || a.track_count >= MAX_ENTRIES)) abort();
    }
    for (const ChainNode* node = plist_head; node; node = node->next)
        if (!chain_track_valid(node->album_no, node->track_no)) abort();
}

// Album numbers worth reaching: the root's albums, free ones, the ends of
// the catalogue and of the temporary range, one past them, the special
// values and the widest a header lets through.
constexpr int64_t album_choices[] = {0,    1,    2,    3,    5,    2999,   3000,   3001,  9000,
                                     9001, 9019, 9020, 9021, 0x8000, 0xfffd, 0xfffe, 0xffff};
constexpr int album_choice_count = sizeof album_choices / sizeof album_choices[0];

// Never sent: what starts the DJ or its children, ends the server, runs
// the machine's commands, or is the greeting the loop answers itself; and
// REFRESH, whose look for all 3000 album files makes an input take
// milliseconds (the album file reader has a target of its own).
bool left_out(int code)
{
    return code == GO || code == STOP_SERVICE || code == REBOOT || code == SHUTDOWN || code == CLIENT_OPEN ||
           code == REFRESH;
}

// Messages an input sends: enough for an edit and what it interacts with,
// few enough that the root's restore stays seldom and small.
constexpr int messages_max = 8;

Message msg;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        set_up();
        ready = true;
    } else {
        std::vector<std::string> paths = changed_paths();
        bool all = false;
        for (const std::string& path : paths) {
            if (path == "*" || is_root_dir(path)) {
                all = true;
            } else if (auto file = root_files.find(path); file != root_files.end()) {
                if (!holds(path, file->second)) put_file(path, file->second);
            } else {
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        }
        if (all) restore_root();
        changed_paths();  // the restore's own changes
        restore_albums();
    }
    if (size == 0) return 0;
    master = data[0] % 2 == 0;
    reset_state();
    client_stream.pending.clear();
    bystander_stream.pending.clear();
    master_stream.pending.clear();

    size_t at = 1;
    for (int sent = 0; sent < messages_max && size - at >= 4; ++sent) {
        int code = data[at];
        int choice = data[at + 1];
        bool from_master = !master && choice >= 128;
        if (from_master) choice -= 128;
        int64_t p3 = data[at + 2];
        size_t length = data[at + 3];
        at += 4;
        if (length == 255 && size - at >= 2) {
            length = data[at] | data[at + 1] << 8;
            at += 2;
        }
        if (length > size - at) length = size - at;
        if (length > MESSAGE_TEXT_MAX) length = MESSAGE_TEXT_MAX;
        if (left_out(code)) {
            at += length;
            continue;
        }
        clear_message(msg, code);
        msg.origin = from_master ? master_sock : client_fd;
        msg.p2 = choice < 2 * album_choice_count ? album_choices[choice % album_choice_count] : choice - 2 * album_choice_count;
        msg.p3 = p3 == 255 ? 0xffff : p3;
        memcpy(msg.text, data + at, length);
        msg.text[length] = '\0';
        msg.length = static_cast<uint32_t>(length);
        at += length;
        if (valid_album(msg.p2)) named[named_count++] = static_cast<int>(msg.p2);
        process_message(msg);
        finish_work_between_messages();
        drain();
        check_state();
    }
    return 0;
}
