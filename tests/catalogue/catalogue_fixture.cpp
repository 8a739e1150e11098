#include "catalogue_fixture.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/log.h"
#include "server/service.h"
#include "server/startup.h"

namespace mevra_test {

void CatalogueDir::SetUp()
{
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    char tmpl[] = "/tmp/mevra-cat-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    for (const char* d : {"Data", "Local", "Media", "PlayLists", "History", "Logs"})
        mkdir(d, 0777);
    logfile = fopen("mevra.log", "a+");
    ASSERT_NE(logfile, nullptr);

    memset(album, 0, sizeof album);
    max_album = 0;
    online_tracks = 0;
    master = 1;

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    memset(clients, 0, sizeof clients);
    clients[0] = ClientSlot{1, pair[0], 0};
    peer_ = pair[1];
}

void CatalogueDir::TearDown()
{
    close(clients[0].fd);
    memset(clients, 0, sizeof clients);
    close(peer_);
    fclose(logfile);
    logfile = nullptr;
    if (chdir(old_cwd_.c_str()) != 0) perror("chdir");
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
}

void CatalogueDir::write(const std::string& rel, const std::string& content) const
{
    std::ofstream(dir_ + "/" + rel, std::ios::binary | std::ios::trunc) << content;
}

std::string CatalogueDir::read(const std::string& rel) const
{
    std::ifstream in(dir_ + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool CatalogueDir::exists(const std::string& rel) const
{
    return access((dir_ + "/" + rel).c_str(), F_OK) == 0;
}

std::vector<std::string> CatalogueDir::names(const std::string& rel) const
{
    std::vector<std::string> out;
    if (DIR* d = opendir((dir_ + "/" + rel).c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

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

std::optional<Reply> CatalogueDir::broadcast(int timeout_ms)
{
    char header[MESSAGE_HEADER_SIZE + 1] = {};
    if (!read_exactly(peer_, header, MESSAGE_HEADER_SIZE, timeout_ms)) return std::nullopt;
    static Message msg;
    if (!parse_header(header, msg)) return std::nullopt;
    std::string text(msg.length, '\0');
    if (msg.length && !read_exactly(peer_, text.data(), msg.length, 2000)) return std::nullopt;
    return Reply{msg.code, msg.p1, msg.p2, msg.p3, text};
}

std::string CatalogueDir::log() const { return read("mevra.log"); }

std::string entry_lines(const std::string& artist, const std::string& title,
                        const std::string& third)
{
    return artist + "\n" + title + "\n" + third + "\n";
}

std::string album_text(int tracks, int online)
{
    std::string text = entry_lines("Some Artist", "Some Album", "41:07 - 00000000 0 A60B3F0C 0");
    for (int t = 1; t <= tracks; ++t)
        text += entry_lines("Some Artist", "Song " + std::to_string(t),
                            "03:58 - 00000000 " + std::to_string(online) + " 00000000 0");
    return text;
}

}  // namespace mevra_test
