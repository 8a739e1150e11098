/*
 * Runs the real programs of a cast test and looks at them from outside. Each server writes its
 * configuration into the test's folder, is started as a child in a process group of its own, and
 * is then polled until it answers, so a successful start() means it can be used. After that its
 * state is asked for over loopback, by JSON lines for snapserver and by HTTP for Icecast, with a
 * new connection for each question. The last functions take recorded Opus data apart, for its tags
 * and its samples.
 */
#include "cast/cast_fixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mevra_test {

namespace {

// A file that cannot be opened reads as empty, so a log may be asked for before its program has
// written one.
std::string read_whole(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The caller closes the descriptor; -1 means that nobody accepted on the port.
int connect_loopback(int port)
{
    // Close-on-exec keeps a program started while this socket is open from holding the connection
    // open after we close it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A path as a query value of a Snapcast source URI: snapserver 0.26 takes a
// '/' in the query for the end of the URI's name.
std::string uri_escape(const std::string& s)
{
    std::string out;
    // The bytes are taken as unsigned: isalnum must not get a negative value, and a byte above 127
    // must print as two digits. '/' becomes %2F, which with the ending zero fills the four
    // characters of hex.
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

CastDir::CastDir()
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mevra-cast-test-XXXXXX";
    path = mkdtemp(tmpl);
    // icecast2 will not run as root and drops to nobody, who writes its logs here.
    chmod(path.c_str(), 0777);
}

CastDir::~CastDir()
{
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
}

// True means only that the fork worked. A program that cannot be executed shows later, as exit
// status 127.
bool Program::start(const std::vector<std::string>& argv, const std::string& log_path,
                    const std::map<std::string, std::string>& env)
{
    log_path_ = log_path;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The child and the parent both set the group, since either may run first: the group must
        // exist before the program starts children and before kill() signals it.
        setpgid(0, 0);
        // Appending keeps the output of an earlier start with the same log, and lets stdout and
        // stderr share the file without overwriting each other.
        int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
        // Set after the fork, so the variables add to or replace what the child inherited and
        // leave the test's own environment as it was.
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit leaves out the exit handlers and the unwritten stdio buffers copied from the test
        // process, which would otherwise run or be written twice.
        _exit(127);
    }
    setpgid(pid, pid);
    pid_ = pid;
    return true;
}

// The negative pid signals the whole group, so helpers the program started, such as a control
// script, go with it. The wait then reaps the program, and clearing pid_ makes a second call do
// nothing.
void Program::kill()
{
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
}

// Asks the program alone to end, which gives it the chance to stop its own children; what is left
// of the group is killed once it has gone. The result is its exit status, or 128 plus the signal
// that ended it: 143 for SIGTERM, which is 15. After a timeout the result is -1 and pid_ is kept,
// so kill() can still follow.
int Program::terminate(int timeout_ms)
{
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            ::kill(-pid_, SIGKILL);
            pid_ = 0;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool Program::running()
{
    if (pid_ <= 0) return false;
    int status;
    return waitpid(pid_, &status, WNOHANG) == 0;
}

std::string Program::log() const { return read_whole(log_path_); }

// Every successful try is a real connection that closes at once, and the program on that port sees
// it as such.
bool port_answers(int port, int timeout_ms)
{
    return wait_until([&] {
        int fd = connect_loopback(port);
        if (fd < 0) return false;
        close(fd);
        return true;
    }, timeout_ms);
}

// The check comes before the clock, so it runs at least once even with a timeout of 0. The timeout
// limits when a new try may begin, not how long one takes: a check that blocks can overrun it.
bool wait_until(const std::function<bool()>& check, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (check()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

CastProgram::CastProgram(const CastDir& dir, const std::string& settings)
    : settings_path_(dir.file("cast.cfg")), log_path_(dir.file("cast.log"))
{
    // The temporary stream is closed at the end of this statement, so the settings are complete on
    // disk before start() runs.
    std::ofstream(settings_path_) << settings;
}

// Unlike the servers' start(), this does not wait for readiness; the caller has to poll for
// whatever it needs.
bool CastProgram::start()
{
    return program_.start({MEVRA_CAST_BINARY, "--config", settings_path_}, log_path_);
}

SnapServer::SnapServer(const CastDir& dir, const std::string& cast_settings_path, bool pipe)
    : dir_(dir), cast_settings_(cast_settings_path), pipe_(pipe)
{
}

// Writes the configuration, starts snapserver and waits up to ten seconds for the control port,
// then up to ten more for the audio source.
bool SnapServer::start()
{
    mkdir(dir_.file("snapdata").c_str(), 0755);
    std::ofstream conf(dir_.file("snapserver.conf"));
    // The source is either a pipe that snapserver creates or a TCP port on which it listens, and
    // both carry the name by which stream_status() finds the stream. The sample format is 44100
    // Hz, 16 bits, two channels, so whatever is fed in must have just that form.
    conf << "[server]\ndatadir = " << dir_.file("snapdata") << "\nthreads = 1\n"
         << "[http]\nenabled = true\nbind_to_address = 127.0.0.1\nport = " << http_.port() << "\ndoc_root =\n"
         << "[tcp]\nenabled = true\nbind_to_address = 127.0.0.1\nport = " << control_.port() << "\n"
         << "[stream]\nbind_to_address = 127.0.0.1\nport = " << stream_.port() << "\n"
         << "source = " << (pipe_ ? "pipe://" + pipe_path() + "?name=Mevra&mode=create"
                                  : "tcp://127.0.0.1:" + std::to_string(source_.port()) + "?name=Mevra&mode=server")
         << "&sampleformat=44100:16:2&codec=pcm&controlscript="
         << uri_escape(MEVRA_CAST_BINARY) << "\n"
         << "[logging]\nsink = stderr\nfilter = *:info\n";
    // Closed here and not at the end of the function, because snapserver reads the file at its
    // start and buffered text would be missing.
    conf.close();
    // The control script finds its settings here: snapserver 0.26 gives it
    // no arguments of ours.
    if (!program_.start({"snapserver", "-c", dir_.file("snapserver.conf")}, dir_.file("snapserver.log"),
                        {{"MEVRA_CAST_CONFIG", cast_settings_}, {"HOME", dir_.path}}))
        return false;
    if (!port_answers(control_.port(), 10000)) return false;
    if (!pipe_) return port_answers(source_.port(), 10000);
    // Looking only at the file's type leaves the pipe unopened, so the wait neither blocks nor
    // becomes a writer of the stream.
    return wait_until([&] {
        struct stat st;
        return stat(pipe_path().c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    }, 10000);
}

// Sends one request and waits about five seconds for its answer. No connection, an error answer, a
// closed connection and a timeout all give nullopt.
std::optional<json> SnapServer::rpc(const std::string& method, const json& params)
{
    int fd = connect_loopback(control_.port());
    if (fd < 0) return std::nullopt;
    static int next_id = 1;
    int id = next_id++;
    std::string line = json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump() + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        close(fd);
        return std::nullopt;
    }
    // Notifications may come first; the answer is the line with our id.
    std::string buf;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // One read may bring several lines or part of one: whole lines are taken off the front,
        // and the rest stays in buf for the next read.
        for (size_t nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
            // With exceptions off, a line that is not JSON gives a discarded value, which is no
            // object and is passed over. A notification has no id, reads as -1 and is passed over
            // too, since our ids begin at 1.
            json j = json::parse(buf.substr(0, nl), nullptr, false);
            buf.erase(0, nl + 1);
            if (j.is_object() && j.value("id", -1) == id) {
                close(fd);
                if (j.contains("result")) return j["result"];
                return std::nullopt;
            }
        }
        pollfd p{fd, POLLIN, 0};
        // The short wait brings the loop back to the deadline even when the server stays silent.
        if (poll(&p, 1, 200) <= 0) continue;
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return std::nullopt;
}

std::optional<json> SnapServer::stream_status()
{
    auto status = rpc("Server.GetStatus");
    if (!status) return std::nullopt;
    for (const json& s : (*status)["server"]["streams"])
        if (s.value("id", "") == "Mevra") return s;
    return std::nullopt;
}

// A server that does not answer counts as 0 clients, the same as one without any.
size_t SnapServer::connected_clients()
{
    auto status = rpc("Server.GetStatus");
    if (!status) return 0;
    size_t n = 0;
    // Snapserver goes on listing clients that have left, so the entries cannot simply be counted;
    // the connected flag decides.
    for (const json& g : (*status)["server"]["groups"])
        for (const json& c : g["clients"]) n += c.value("connected", false) ? 1 : 0;
    return n;
}

// The host id tells clients on the same machine apart; without different ones the server would
// take them for one client. Returning true does not mean connected, which connected_clients()
// shows.
bool SnapClient::start(const SnapServer& server, const std::string& host_id, const std::string& pulse_server,
                       const std::string& log_path)
{
    return program_.start({"snapclient", "-h", "127.0.0.1", "-p", std::to_string(server.stream_port()),
                           "--hostID", host_id, "--player", "pulse", "--logsink", "stderr"},
                          log_path, {{"PULSE_SERVER", pulse_server}});
}

Icecast::Icecast(const CastDir& dir, const std::string& source_password) : dir_(dir), password_(source_password) {}

bool Icecast::start()
{
    std::ofstream conf(dir_.file("icecast.xml"));
    // With the burst off, a new listener gets the stream from the present moment rather than a
    // stored stretch first. The change of owner is written only for root, as no other user could
    // carry it out.
    conf << "<icecast>\n<location>test</location><admin>test@localhost</admin>\n"
         << "<limits><clients>300</clients><sources>4</sources><queue-size>524288</queue-size>"
         << "<client-timeout>30</client-timeout><header-timeout>15</header-timeout>"
         << "<source-timeout>10</source-timeout><burst-on-connect>0</burst-on-connect>"
         << "<burst-size>0</burst-size></limits>\n"
         << "<authentication><source-password>" << password_ << "</source-password>"
         << "<admin-user>admin</admin-user><admin-password>" << password_ << "</admin-password></authentication>\n"
         << "<hostname>127.0.0.1</hostname>\n"
         << "<listen-socket><port>" << port_.port() << "</port><bind-address>127.0.0.1</bind-address></listen-socket>\n"
         << "<fileserve>1</fileserve>\n"
         << "<paths><basedir>/usr/share/icecast2</basedir><logdir>" << dir_.path << "</logdir>"
         << "<webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>\n"
         << "<logging><accesslog>icecast-access.log</accesslog><errorlog>icecast-error.log</errorlog>"
         << "<loglevel>3</loglevel></logging>\n"
         << "<security><chroot>0</chroot>"
         << (getuid() == 0 ? "<changeowner><user>nobody</user><group>nogroup</group></changeowner>" : "")
         << "</security>\n</icecast>\n";
    conf.close();
    if (!program_.start({"icecast2", "-c", dir_.file("icecast.xml")}, dir_.file("icecast.out")))
        return false;
    // Waiting for a readable status is stricter than waiting for the port: the status page must
    // already be served.
    return wait_until([&] { return status().has_value(); }, 10000);
}

std::optional<json> Icecast::status()
{
    std::string body = http_get(port(), "/status-json.xsl", 2000);
    json j = json::parse(body, nullptr, false);
    // Text that is not JSON comes back as discarded instead of throwing, so a server still
    // starting up simply has no status yet.
    if (j.is_discarded() || !j.contains("icestats")) return std::nullopt;
    return j["icestats"];
}

// -1 means that the mount has no source or the server gave no status; 0 means that the mount is
// there and nobody listens.
int Icecast::listeners(const std::string& mount)
{
    auto s = status();
    if (!s || !s->contains("source")) return -1;
    json sources = (*s)["source"];
    // Icecast reports a single source as an object and several as an array; wrapping the single
    // one lets the loop serve both.
    if (sources.is_object()) sources = json::array({sources});
    for (const json& src : sources) {
        std::string url = src.value("listenurl", "");
        // Only the end of the URL is compared, so host and port do not matter. The mount needs its
        // leading slash: "a.ogg" would also match "/ba.ogg".
        if (url.size() >= mount.size() && url.compare(url.size() - mount.size(), mount.size(), mount) == 0)
            return src.value("listeners", 0);
    }
    return -1;
}

std::string Icecast::log() const
{
    return read_whole(dir_.file("icecast-error.log")) + read_whole(dir_.file("icecast.out"));
}

// Returns the body without looking at the status code, so an error page's text comes back as well.
std::string http_get(int port, const std::string& path, int timeout_ms)
{
    int fd = connect_loopback(port);
    if (fd < 0) return "";
    // HTTP/1.0 has the server close the connection after the answer, so the end of the body needs
    // no length or chunk handling.
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return "";
    }
    std::string raw;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Reaching the deadline is no failure: what has arrived is kept, so an endless stream can be
    // recorded for timeout_ms.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        raw.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? "" : raw.substr(end + 4);
}

// Gives one map for each tag header, in the order of the data, so a chained stream with a new
// header per track yields one per track. A header holds the vendor's length and text, the number
// of comments, then a length and a text for each.
std::vector<std::map<std::string, std::string>> opus_comments(const std::string& ogg)
{
    std::vector<std::map<std::string, std::string>> out;
    // Past the end of the data this gives the largest value, which fails each of the limits below,
    // so the callers need no check of their own. The bytes are copied in the machine's own order,
    // which must be little-endian: 05 00 00 00 is 5.
    auto le32 = [&](size_t at) -> uint32_t {
        if (at + 4 > ogg.size()) return 0xffffffffu;
        uint32_t v;
        memcpy(&v, ogg.data() + at, 4);
        return v;
    };
    for (size_t at = ogg.find("OpusTags"); at != std::string::npos; at = ogg.find("OpusTags", at + 8)) {
        size_t p = at + 8;
        uint32_t vendor = le32(p);
        // The marker can also turn up by chance in sound data; an unlikely length gives it up, and
        // the search goes on after it.
        if (vendor > 1024) continue;
        p += 4 + vendor;
        uint32_t count = le32(p);
        if (count > 64) continue;
        p += 4;
        std::map<std::string, std::string> comments;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t len = le32(p);
            // A comment that is too long or runs past the end stops the reading, but those already
            // read are kept.
            if (len > 4096 || p + 4 + len > ogg.size()) break;
            std::string c = ogg.substr(p + 4, len);
            p += 4 + len;
            size_t eq = c.find('=');
            if (eq == std::string::npos) continue;
            std::string name = c.substr(0, eq);
            // Comment names do not depend on case, so they are stored in capitals and a test can
            // look up "TITLE" however it was written.
            for (char& ch : name) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            // Only the first '=' divides: "TITLE=a=b" has the value "a=b". When a name comes
            // twice, the later value stays.
            comments[name] = c.substr(eq + 1);
        }
        out.push_back(comments);
    }
    return out;
}

// Gives the samples with left and right alternating; a failed decoding gives none. The decoded
// file stays beside the input, so the input belongs in a folder that is cleared away.
std::vector<int16_t> decode_opus_file(const std::string& path)
{
    std::string out = path + ".raw";
    std::string cmd = "opusdec --quiet --rate 44100 --force-stereo --no-dither --force-wav '" + path + "' '" + out + ".wav' 2>/dev/null";
    if (system(cmd.c_str()) != 0) return {};
    std::string wav = read_whole(out + ".wav");
    std::vector<int16_t> samples;
    // The first 44 bytes are taken as the WAV header and the rest as 16-bit values: 1044 bytes
    // give 500 values, or 250 stereo frames.
    if (wav.size() <= 44) return samples;
    samples.resize((wav.size() - 44) / 2);
    memcpy(samples.data(), wav.data() + 44, samples.size() * 2);
    return samples;
}

}  // namespace mevra_test
