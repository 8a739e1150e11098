#include "playlist_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "catalogue/album.h"
#include "dj/track_slot.h"
#include "playlists/playlist_control.h"
#include "server/log.h"
#include "server/service.h"
#include "server/startup.h"

namespace mevra_test {

namespace {

std::optional<Reply> next_message(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    static Message m;
    int bytes = 0;
    char header[MESSAGE_HEADER_SIZE + 1];
    if (!read_message(fd, m, bytes, header)) return std::nullopt;
    return Reply{m.code, m.p1, m.p2, m.p3, std::string(m.text, m.length)};
}

}  // namespace

void PlaylistDir::SetUp()
{
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    char tmpl[] = "/tmp/mevra-pl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    for (const char* d : {"Data", "Media", "PlayLists"}) mkdir(d, 0777);
    logfile = fopen("mevra.log", "a+");
    ASSERT_NE(logfile, nullptr);
    memset(album, 0, sizeof album);
    master = 1;
    auto_dj_state = DJ_STOPPED;
    playlist_track = TrackSlot{};
    retrieve_track = TrackSlot{};
    retrieve_track.album_no = NO_ALBUM;
    free_chain(plist_head);
    plist_head = nullptr;
    memset(clients, 0, sizeof clients);
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    clients[0] = ClientSlot{1, a[0], 0};
    clients[1] = ClientSlot{1, b[0], 0};
    sender_ = a[1];
    bystander_ = b[1];
    now_ = time(nullptr);
}

void PlaylistDir::TearDown()
{
    free_chain(plist_head);
    plist_head = nullptr;
    for (int i = 0; i < 2; ++i) close(clients[i].fd);
    memset(clients, 0, sizeof clients);
    close(sender_);
    close(bystander_);
    fclose(logfile);
    logfile = nullptr;
    if (chdir(old_cwd_.c_str()) != 0) perror("chdir");
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
}

void PlaylistDir::make_album(int n, int tracks)
{
    Album& a = album[n];
    a.in_use = 1;
    a.track_count = tracks;
    snprintf(a.entries[0].artist, sizeof a.entries[0].artist, "Artist %d", n);
    snprintf(a.entries[0].title, sizeof a.entries[0].title, "Album %d", n);
    for (int t = 1; t <= tracks; ++t) {
        AlbumEntry& e = a.entries[t];
        snprintf(e.artist, sizeof e.artist, "Artist %d", n);
        snprintf(e.title, sizeof e.title, "Song %d.%d", n, t);
        snprintf(e.duration, sizeof e.duration, "03:%02d", t % 60);
        e.status = '-';
        e.online = 1;
    }
}

void PlaylistDir::write(const std::string& rel, const std::string& content) const
{
    std::ofstream(rel) << content;
}

std::string PlaylistDir::read(const std::string& rel) const
{
    std::ifstream in(rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool PlaylistDir::exists(const std::string& rel) const { return access(rel.c_str(), F_OK) == 0; }

std::string PlaylistDir::log() const
{
    fflush(logfile);
    return read("mevra.log");
}

void PlaylistDir::write_list(const std::string& name, const std::vector<Entry>& entries) const
{
    std::string text;
    char line[300];
    for (const Entry& e : entries) {
        ChainNode n{nullptr, nullptr, &album[e.album_no].entries[e.track_no], e.album_no, e.track_no,
                    now_ - e.age};
        format_entry_line(n, n.stamp, line, sizeof line);
        text += line;
    }
    write("PlayLists/" + name, text);
}

std::vector<std::pair<int, int>> PlaylistDir::chain_tracks(const ChainNode* head) const
{
    std::vector<std::pair<int, int>> out;
    for (; head; head = head->next) out.emplace_back(head->album_no, head->track_no);
    return out;
}

std::vector<std::pair<int, int>> PlaylistDir::tracks_of(const std::string& name) const
{
    std::vector<std::pair<int, int>> out;
    std::istringstream in(read("PlayLists/" + name));
    std::string line;
    while (std::getline(in, line)) {
        int64_t stamp;
        int a, t;
        if (parse_entry_line(line.c_str(), stamp, a, t)) out.emplace_back(a, t);
    }
    return out;
}

int PlaylistDir::request(int code, int64_t p2, int64_t p3, const std::string& text,
                         bool from_client)
{
    static Message m;
    clear_message(m, code);
    m.origin = from_client ? clients[0].fd : 0;
    m.p2 = p2;
    m.p3 = p3;
    set_text(m, text.c_str());
    return playlist_control(m);
}

std::optional<Reply> PlaylistDir::next_from(int fd, int timeout_ms)
{
    return next_message(fd, timeout_ms);
}
std::optional<Reply> PlaylistDir::to_sender(int timeout_ms) { return next_message(sender_, timeout_ms); }
std::optional<Reply> PlaylistDir::to_bystander(int timeout_ms)
{
    return next_message(bystander_, timeout_ms);
}

}  // namespace mevra_test
