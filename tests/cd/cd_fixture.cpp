/*
 * Gives the CD tests a work directory, a simulated drive, three socket pairs and one connected
 * client, all wired into the server's own globals. from_child() and from_client() build the
 * messages a test passes to the server's code, and wait_client() and drain_client() read what the
 * client was sent. make_album() fills both the album table and the disk, while write_queue() and
 * queue() work on the queue file alone. TearDown() ends the child processes before it closes the
 * drive and the sockets.
 */
#include "cd_fixture.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "catalogue/album.h"
#include "cd/cd_control.h"
#include "cd/cd_info.h"
#include "cd/drive.h"
#include "cd/lookup.h"
#include "cd/ripper.h"
#include "dj/track_slot.h"
#include "playlists/chain.h"
#include "server/service.h"
#include "server/startup.h"

namespace mevra_test {

namespace {

// A descriptor of 0 counts as not open; setting it to 0 after closing keeps a second call from
// closing a number that has been reused.
void close_pair(SocketPair& p)
{
    for (int& fd : p) {
        if (fd > 0) close(fd);
        fd = 0;
    }
}

}  // namespace

void CdDir::SetUp()
{
    WorkDir::SetUp();
    drive_ = new SimulatedDrive(dir_ + "/drive");
    snprintf(cd_rom, sizeof cd_rom, "%s", drive_->dir().c_str());
    cd_present = 1;
    cd_drive = drive_open(cd_rom);
    for (SocketPair* p : {&rip_sock, &cd_sock, &cdw_sock})
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, *p), 0);
    cd_info = CdInfo{};
    exo_cd = known_cd = 0;
    reset_track_slots();
    free_chain(rvlist_head);
    rvlist_head = nullptr;
    rip_pid = para_pid = 0;
    cd_pid = 0;
    snprintf(freedb_host, sizeof freedb_host, "127.0.0.1");
    snprintf(freedb_hello, sizeof freedb_hello, "cddb hello mevra test.host mevra-test 1.0");
    paranoia[0] = '\0';
    write_config();
    client_ = add_client();
    client_fd_ = clients[0].fd;
}

// Does by hand what follows a lookup child's end: waits for it, trying again when a signal
// interrupts the wait, then hands its pid to lookup_ended(), which must accept it.
void CdDir::finish_lookup()
{
    int pid = lookup_child();
    ASSERT_GT(pid, 0) << "no lookup under way";
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(lookup_ended(pid));
}

void CdDir::TearDown()
{
    cancel_lookup();
    end_ripper();
    free_chain(plist_head);
    plist_head = nullptr;
    if (cd_drive > 0) close(cd_drive);
    cd_drive = 0;
    for (SocketPair* p : {&rip_sock, &cd_sock, &cdw_sock}) close_pair(*p);
    delete drive_;
    WorkDir::TearDown();
}

// The extra text comes after the drive and the two tool paths, so it can set MUSICBRAINZ_URL but
// cannot override those three.
void CdDir::write_config(const std::string& extra)
{
    write("mevra.cfg", "CD_DRIVE = " + drive_->dir() + "\n" +
                           "CDPARANOIA = " MEVRA_SOURCE_DIR "/tests/cd/cdparanoia\n" +
                           "CDRDAO = " MEVRA_SOURCE_DIR "/tests/cd/cdrdao\n" + extra +
                           // The first value of a key counts: a test's own comes first.
                           "MUSICBRAINZ_URL = none\n");
}

// Writes the file from the entries just filled in, so memory and disk agree. The online list holds
// track numbers: {1, 3} with three durations leaves track 2 offline. The id goes into last_picked
// of entry 0.
void CdDir::make_album(int n, const std::vector<std::string>& durations, int64_t id,
                       const std::vector<int>& online)
{
    Album& a = album[n];
    memset(&a, 0, sizeof a);
    AlbumEntry& h = a.entries[0];
    snprintf(h.artist, sizeof h.artist, "Artist %d", n);
    snprintf(h.title, sizeof h.title, "Album %d", n);
    snprintf(h.duration, sizeof h.duration, "10:00");
    h.status = '-';
    h.last_picked = id;
    for (size_t t = 1; t <= durations.size(); ++t) {
        AlbumEntry& e = a.entries[t];
        snprintf(e.artist, sizeof e.artist, "Artist %d", n);
        snprintf(e.title, sizeof e.title, "Song %d.%zu", n, t);
        snprintf(e.duration, sizeof e.duration, "%s", durations[t - 1].c_str());
        e.status = '-';
        for (int o : online)
            if (o == static_cast<int>(t)) e.online = 1;
    }
    a.in_use = 1;
    a.track_count = static_cast<int32_t>(durations.size());
    if (n > max_album) max_album = n;
    char name[32];
    album_file_name(n, name, sizeof name);
    std::string text;
    char buf[512];
    for (size_t i = 0; i <= durations.size(); ++i) {
        format_entry(a.entries[i], buf, sizeof buf);
        text += buf;
    }
    write(name, text);
}

void CdDir::write_queue(const std::vector<std::pair<int, int>>& tracks)
{
    std::string text;
    for (auto [a, t] : tracks) {
        // The node points into the album table, so make_album() has to come first for the entry to
        // be filled in.
        ChainNode n{nullptr, nullptr, &album[a].entries[t], a, t, 1000};
        char line[256];
        format_entry_line(n, 1000, line, sizeof line);
        text += line;
    }
    write("PlayLists/current.lst", text);
}

std::vector<std::pair<int, int>> CdDir::queue() const
{
    std::vector<std::pair<int, int>> out;
    std::ifstream in(dir_ + "/PlayLists/current.lst");
    std::string line;
    while (std::getline(in, line)) {
        int64_t stamp;
        int a, t;
        if (parse_entry_line(line.c_str(), stamp, a, t)) out.emplace_back(a, t);
    }
    return out;
}

void CdDir::disc_ready(int64_t id, int tracks)
{
    cd_info.disc_ready = 1;
    cd_info.disc_id = id;
    cd_info.track_count = tracks;
}

// Each call fills the same msg_, so a reference from an earlier call shows the newer message.
Message& CdDir::from_child(int code, int fd, int64_t p2, int64_t p3, const char* text)
{
    clear_message(msg_, code);
    msg_.origin = fd;
    msg_.p2 = p2;
    msg_.p3 = p3;
    set_text(msg_, text);
    return msg_;
}

Message& CdDir::from_client(int code, int64_t p2, int64_t p3, const char* text)
{
    return from_child(code, client_fd_, p2, p3, text);
}

std::optional<Reply> CdDir::wait_client(int code, int timeout_ms)
{
    // Messages with other codes are dropped. The timeout starts again for each message, so the
    // whole wait can last longer than timeout_ms.
    for (;;) {
        auto r = next_message(client_, timeout_ms);
        if (!r || r->code == static_cast<uint64_t>(code)) return r;
    }
}

std::vector<Reply> CdDir::drain_client(int timeout_ms)
{
    std::vector<Reply> out;
    while (auto r = next_message(client_, timeout_ms)) out.push_back(*r);
    return out;
}

void CdDir::end_ripper()
{
    // The waitpid(-1) below takes any child, the lookup's too, so TearDown() cancels the lookup
    // first; a child still running would hold the loop until it ends.
    kill_cd_children();
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    rip_pid = 0;
}

}  // namespace mevra_test
