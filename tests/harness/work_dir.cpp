/*
 * Gives each test a private server environment: SetUp points the server's globals (mevra_root,
 * logfile, the album and client tables) at a fresh directory under /tmp and makes it the working
 * directory, and TearDown undoes this. add_client puts one end of a socket pair into the clients
 * table and hands the other to the test, so next_message reads what handler code sent to that
 * slot. As those globals and the working directory belong to the whole process, only one such
 * fixture can be live at a time.
 */
#include "harness/work_dir.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "catalogue/album.h"
#include "playlists/progression.h"
#include "server/log.h"
#include "server/service.h"
#include "server/startup.h"

namespace mevra_test {

namespace {

// Loops because a stream socket may deliver a message in pieces. The timeout starts anew for each
// piece, so the whole read may take longer than timeout_ms. End of stream counts as failure, even
// after some bytes have come.
bool read_exactly(int fd, char* out, size_t n, int timeout_ms)
{
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        ssize_t r = ::read(fd, out + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

void WorkDir::SetUp()
{
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    char tmpl[] = "/tmp/mevra-unit-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so tmpl has to be a writable array and
    // holds the real path only after this call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    snprintf(mevra_root, sizeof mevra_root, "%s", dir_.c_str());
    for (const char* d : {"Data", "Local", "Media", "PlayLists", "History", "Logs", "Links"})
        mkdir(d, 0777);
    logfile = fopen("mevra.log", "a+");
    ASSERT_NE(logfile, nullptr);
    memset(album, 0, sizeof album);
    max_album = 0;
    online_tracks = 0;
    master = 1;
    memset(clients, 0, sizeof clients);
    console_fd = 0;
    // Tests read the log, whatever the hour: no nightly archive moves it.
    archive_hour = -1;
}

void WorkDir::TearDown()
{
    for (ClientSlot& slot : clients)
        if (slot.in_use) close(slot.fd);
    memset(clients, 0, sizeof clients);
    for (int fd : peers_) close(fd);
    fclose(logfile);
    logfile = nullptr;
    // Leaves the directory before removing it, so that the process does not go on in a deleted
    // working directory.
    if (chdir(old_cwd_.c_str()) != 0) perror("chdir");
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
}

// Takes the first free slot. The slot owns pair[0] and peers_ owns pair[1], and TearDown closes
// both. With no slot free, both ends are closed here and -1 is returned.
int WorkDir::add_client()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    for (ClientSlot& slot : clients) {
        if (slot.in_use) continue;
        slot = ClientSlot{1, pair[0], 0, 0, 0};
        peers_.push_back(pair[1]);
        return pair[1];
    }
    close(pair[0]);
    close(pair[1]);
    return -1;
}

std::optional<Reply> WorkDir::next_message(int fd, int timeout_ms) const
{
    char header[MESSAGE_HEADER_SIZE + 1] = {};
    if (!read_exactly(fd, header, MESSAGE_HEADER_SIZE, timeout_ms)) return std::nullopt;
    static Message msg;
    if (!parse_header(header, msg)) return std::nullopt;
    std::string text(msg.length, '\0');
    // Once the header is in, the body follows at once, so it gets a fixed 2000 ms whatever timeout
    // the caller chose.
    if (msg.length && !read_exactly(fd, text.data(), msg.length, 2000)) return std::nullopt;
    return Reply{msg.code, msg.p1, msg.p2, msg.p3, text};
}

void WorkDir::write(const std::string& rel, const std::string& content) const
{
    std::ofstream(dir_ + "/" + rel, std::ios::binary | std::ios::trunc) << content;
}

std::string WorkDir::read(const std::string& rel) const
{
    // The log is written through a buffered stream, so lines just logged would be absent from the
    // file without this flush.
    if (logfile) fflush(logfile);
    std::ifstream in(dir_ + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WorkDir::exists(const std::string& rel) const
{
    return access((dir_ + "/" + rel).c_str(), F_OK) == 0;
}

std::vector<std::string> WorkDir::names(const std::string& rel) const
{
    std::vector<std::string> out;
    if (DIR* d = opendir((dir_ + "/" + rel).c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                out.push_back(e->d_name);
        closedir(d);
    }
    // readdir gives names in no fixed order; sorting lets tests compare the list directly.
    std::sort(out.begin(), out.end());
    return out;
}

std::string WorkDir::log() const { return read("mevra.log"); }

}  // namespace mevra_test
