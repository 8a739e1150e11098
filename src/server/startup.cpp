#include "server/startup.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <climits>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/children.h"
#include "server/config.h"
#include "server/example_config.h"
#include "server/log.h"
#include "server/service.h"
#include "server/stream_owner.h"

char mevra_root[80];
int master;
char server_name[16];
char prog_desc[16];
char** arg0pntr;
char master_server[80];
char master_root[80];
int master_port;
char cd_rom[64];
char paranoia[64];
char freedb_host[80];
char freedb_hello[80];
int track_linking;
int64_t pick_timeout;
int tracks_to_check;
int play_mode;
int start_flag;

int master_sock;
SocketPair play_sock, pick_sock, prep_sock, rip_sock, cdw_sock, fd_sock, cd_sock;
int cd_present;
int cd_drive;
int cd_pid;

// The position of a name is the value stored in play_mode, so the order is part of the meaning.
// The length 7 is repeated in the header and in play_mode_index, and all three must change
// together.
const char* const play_mode_names[7] = {"Undefined", "Console",  "Jukebox",   "Random",
                                        "Mixed",     "Playlist", "Play-Mixed"};

namespace {

constexpr int connect_attempts = 4;
constexpr unsigned connect_pause_seconds = 4;

// Descriptors 0, 1 and 2 stay open on /dev/null once the standard streams are
// closed: descriptor 0 means "none" for the console and other records, so no
// connection may ever be given it.
void close_standard_stream(int fd)
{
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) {
        close(fd);
        return;
    }
    // open gives the lowest free number, so when fd was already closed the new descriptor can be
    // fd itself; it is then kept, as closing it would free the number again.
    if (null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
    }
}

// The single-instance check: pgrep for a process whose command line begins
// with "prefix role".  Run without a shell so that the configured name can
// never become part of a command.
bool already_running(const char* role)
{
    char pattern[64];
    snprintf(pattern, sizeof pattern, "^%s %s.*", prog_desc, role);
    int out[2];
    if (pipe(out) != 0) return false;
    pid_t pid = fork_child();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl("/usr/bin/pgrep", "pgrep", "-x", "-f", pattern, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char line[64] = {};
    FILE* f = fdopen(out[0], "r");
    if (f) {
        if (!fgets(line, sizeof line, f)) line[0] = '\0';
        fclose(f);
    } else {
        close(out[0]);
    }
    waitpid(pid, nullptr, 0);
    return atoi(line) != 0;
}

void read_settings()
{
    cfg_copy(master_server, sizeof master_server, "MASTER_SERVER", 1);
    master_port = atoi(get_cfg_item("MASTER_PORT", 1));
    get_cfg_item("LOOPBACK", 1);
    cfg_copy(cd_rom, sizeof cd_rom, "CD_DRIVE", 0);
    cfg_copy(paranoia, sizeof paranoia, "PARANOIA", 0);
    play_mode = play_mode_index(get_cfg_item("PLAYING_MODE", 1));
    cfg_copy(master_root, sizeof master_root, "MASTER_ROOT", 1);
    cfg_copy(freedb_host, sizeof freedb_host, "FREEDB_HOST", 1);
    cfg_copy(freedb_hello, sizeof freedb_hello, "FREEDB_HELLO", 1);
    track_linking = static_cast<int>(cfg_integer("TRACK_LINKING"));
    pick_timeout = cfg_integer("TIMEOUT");
    // Zero is replaced by 864000 seconds, which is ten days.
    if (pick_timeout == 0) pick_timeout = 864000;
    tracks_to_check = static_cast<int>(cfg_integer("TRACKS_TO_CHECK"));
    if (tracks_to_check == 0) tracks_to_check = 1000;
}

// The Master closes a connection that does not greet at once; its answer
// is passed over by the loop.
void greet_master()
{
    char header[MESSAGE_HEADER_SIZE + 1];
    format_header(header, CLIENT_OPEN, 0, 0, 0, 0);
    (void)!write(master_sock, header, MESSAGE_HEADER_SIZE);
}

void connect_to_master()
{
    struct hostent* host = gethostbyname(master_server);
    if (!host || host->h_addrtype != AF_INET) {
        fprintf(stderr, "gethostbyname failed on %s - %s\n", master_server,
                hstrerror(h_errno));
        exit(1);
    }
    master_sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (master_sock < 0) {
        fprintf(stderr, "Cannot create master socket - %s\n", strerror(errno));
        exit(1);
    }
    int one = 1;
    setsockopt(master_sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(master_port));
    memcpy(&addr.sin_addr, host->h_addr_list[0], sizeof addr.sin_addr);
    for (int attempt = 1; attempt <= connect_attempts; ++attempt) {
        if (connect(master_sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            greet_master();
            return;
        }
        int err = errno;
        sleep(connect_pause_seconds);
        fprintf(stderr, "Connecting to master server (%s) - %s; trying again\n",
                master_server, strerror(err));
    }
    fprintf(stderr, "\n   Cannot connect to master server; giving up\n");
    exit(1);
}

void make_pair(SocketPair& pair, const char* failure)
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) mevralog("%s", failure);
}

void open_socket_pairs()
{
    make_pair(play_sock, "play socketpair creation failed");
    make_pair(pick_sock, "picking socketpair creation failed");
    make_pair(prep_sock, "prepare socketpair creation failed");
    make_pair(rip_sock, "rip socketpair creation failed");
    make_pair(cdw_sock, "CD writer socketpair creation failed");
    make_pair(fd_sock, "fd socketpair creation failed");
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv)
{
    CommandLine cl{0, nullptr, 0, 0, 0, nullptr};
    bool option_seen = false;
    int next = 1;
    for (; next < argc && argv[next][0] == '-'; ++next) {
        const char* opt = argv[next];
        if (strcmp(opt, "--foreground") == 0) {
            cl.foreground = 1;
        } else if (strcmp(opt, "--help") == 0 || strcmp(opt, "-h") == 0) {
            cl.help = 1;
        } else if (strcmp(opt, "--version") == 0) {
            cl.version = 1;
        } else if (strcmp(opt, "--init") == 0) {
            cl.init = next + 1 < argc ? argv[++next] : "";
        } else if (!option_seen) {
            // The one old-style option: -s in any case, --start, or any other
            // word beginning with "-", skipped without effect.
            if (opt[1] == 's' || opt[1] == 'S' || strcasecmp(opt, "--start") == 0) cl.start = 1;
            option_seen = true;
        } else {
            break;  // a second one is the root directory, as it always was
        }
    }
    if (next < argc) cl.root = argv[next];
    return cl;
}

std::string example_config_for(const std::string& root)
{
    std::string out;
    const char* text = example_config;
    while (*text) {
        const char* end = strchr(text, '\n');
        std::string line(text, end ? end - text : strlen(text));
        text += line.size() + (end ? 1 : 0);
        if (strncasecmp(line.c_str(), "MASTER_ROOT", 11) == 0) {
            size_t value = line.find_first_not_of(" \t=", 11);
            line = line.substr(0, value == std::string::npos ? line.size() : value) + root;
        }
        out += line;
        if (end) out += '\n';
    }
    return out;
}

namespace {

bool make_dir(const std::string& path)
{
    if (mkdir(path.c_str(), 0775) == 0 || errno == EEXIST) return true;
    fprintf(stderr, "mevra: cannot make %s - %s\n", path.c_str(), strerror(errno));
    return false;
}

// mkdir -p: every missing directory of the path.
bool make_dirs(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (!make_dir(path.substr(0, slash))) return false;
    return make_dir(path);
}

}  // namespace

int init_root(const char* dir)
{
    if (!dir || !*dir) {
        fprintf(stderr, "mevra: --init needs the directory to make a root of: mevra --init DIR\n");
        return 1;
    }
    if (!make_dirs(dir)) return 1;
    char root[PATH_MAX];
    if (!realpath(dir, root)) {
        fprintf(stderr, "mevra: cannot find %s - %s\n", dir, strerror(errno));
        return 1;
    }
    if (strlen(root) >= sizeof mevra_root) {
        fprintf(stderr, "mevra: %s is longer than %zu characters; a server cannot run on it\n", root,
                sizeof mevra_root - 1);
        return 1;
    }
    for (const char* sub : {"Data", "Media", "PlayLists", "Local", "Logs", "History", "Links"})
        if (!make_dir(std::string(root) + "/" + sub)) return 1;
    std::string cfg = std::string(root) + "/mevra.cfg";
    if (access(cfg.c_str(), F_OK) == 0) {
        printf("%s is there already and is left as it is; the folders of %s are in place\n", cfg.c_str(),
               root);
        return 0;
    }
    std::string text = example_config_for(root);
    FILE* f = fopen(cfg.c_str(), "wx");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
        fprintf(stderr, "mevra: cannot write %s - %s\n", cfg.c_str(), strerror(errno));
        if (f) unlink(cfg.c_str());
        return 1;
    }
    printf("Made the root %s and its mevra.cfg: start it with  mevra -s %s\n", root, root);
    return 0;
}

const char* default_root(const char* env_root, const char* argv0, char* buf, int size)
{
    if (env_root && *env_root) return env_root;
    const char* slash = argv0 ? strrchr(argv0, '/') : nullptr;
    // A bare name has no directory part, and a program directly under "/" gives nullptr too. For
    // "/opt/mevra/server" the slash is at index 10, so buf receives "/opt/mevra".
    if (!slash || slash == argv0) return nullptr;
    int n = static_cast<int>(slash - argv0);
    if (n >= size) n = size - 1;
    memcpy(buf, argv0, n);
    buf[n] = '\0';
    return buf;
}

int play_mode_index(const char* name)
{
    for (int i = 0; i < 7; ++i)
        if (strcasecmp(name, play_mode_names[i]) == 0) return i;
    return 0;
}

namespace {

// The root directory: the argument, else MEVRA, else the program's own
// directory; then the arguments are blanked out of the process list, so that
// the command line other programs read begins with the process name alone.
void enter_root(const CommandLine& cl, int argc, char** argv)
{
    char root[256] = {};
    // The root is copied out first because cl.root may point at argv[1], which is overwritten with
    // blanks just below.
    if (cl.root) snprintf(root, sizeof root, "%s", cl.root);
    if (argc > 1) {
        size_t n = strlen(argv[1]);
        size_t blank = n < 46 ? n : 46;
        memset(argv[1], ' ', blank);
        argv[1][blank] = '\0';
    }
    char program_dir[256];
    const char* dir = root[0] ? root : default_root(getenv("MEVRA"), argv[0], program_dir,
                                                    sizeof program_dir);
    if (dir && chdir(dir) != 0) {
        fprintf(stderr, "Cannot change to directory \"%s\"\n", dir);
        exit(1);
    }
    // getcwd turns a relative root into an absolute path; one of 80 characters or more does not
    // fit and ends the program.
    if (!getcwd(mevra_root, sizeof mevra_root)) {
        perror("getcwd() failed");
        exit(1);
    }
}

// The role word, after the standalone and already-running checks, which
// both end the program.
const char* choose_role()
{
    char mode[16];
    cfg_copy(mode, sizeof mode, "SERVER_MODE", 1);
    if (strcasecmp(mode, "standalone") == 0) exit(0);
    cfg_copy(server_name, sizeof server_name, "SERVER_NAME", 0);
    // At most five characters are kept, so a SERVER_NAME of "Jukebox" gives "Jukeb". This must
    // come before already_running, which builds its pattern from prog_desc.
    snprintf(prog_desc, sizeof prog_desc, "%.5s", server_name[0] ? server_name : "Mevra");
    const char* role = strcasecmp(mode, "master") == 0 ? "Master" : "Local";
    if (already_running(role)) {
        fprintf(stderr, "\n%s mevra server is already running.\n\n", role);
        exit(0);
    }
    return role;
}

// The start-up process reports and ends; only the control process returns.
// In the foreground (under a service manager, which watches the process it
// started) the same message is written and this process goes on itself.
// Otherwise a plain fork: the control process must outlive the start-up
// process.
void fork_into_background(const char* role, bool foreground)
{
    if (foreground) {
        fprintf(stderr, "\n%s mevra server starting...\n\n", role);
        return;
    }
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "Startup fork failed - %s", strerror(errno));
        exit(1);
    }
    if (pid > 0) {
        fprintf(stderr, "\n%s mevra server starting...\n\n", role);
        exit(0);
    }
}

// The root directory the command line, MEVRA or the program's path gives,
// made absolute for the help text and the error below.
std::string root_in_use(const CommandLine& cl, const char* argv0)
{
    char program_dir[256];
    const char* dir = cl.root ? cl.root : default_root(getenv("MEVRA"), argv0, program_dir, sizeof program_dir);
    char resolved[PATH_MAX];
    if (dir && realpath(dir, resolved)) return resolved;
    if (dir) return dir;
    return getcwd(resolved, sizeof resolved) ? resolved : ".";
}

void print_usage(const CommandLine& cl, const char* argv0)
{
    printf("Usage: mevra [--foreground] [-s | --start] [ROOT]\n"
           "       mevra --init DIR\n"
           "       mevra --help | --version\n"
           "\n"
           "The Mevra jukebox server: a Master plays its catalogue through PulseAudio and\n"
           "serves clients (mevractl, mevra-web) on MASTER_PORT; a Local rips for its Master.\n"
           "\n"
           "  -s, --start     start the DJ at once (a Master)\n"
           "  --foreground    do not fork into the background (for systemd); the log is\n"
           "                  still ROOT/mevra.log\n"
           "  --init DIR      make DIR a root of its own: its folders and a mevra.cfg with\n"
           "                  every key, commented, set up for this machine\n"
           "  -h, --help      this text;  --version  the version\n"
           "\n"
           "ROOT is the argument, else $MEVRA, else the directory the program lies in.\n"
           "The configuration is ROOT/mevra.cfg (see mevra.cfg(5)); here that is\n"
           "  %s/mevra.cfg\n",
           root_in_use(cl, argv0).c_str());
}

// A missing configuration is reported as every lookup reports it, the one
// line on standard error that callers rely on; the file that was looked for,
// which the lookup cannot name, follows on standard output.
void require_config_file()
{
    FILE* f = fopen("mevra.cfg", "r");
    if (f) {
        fclose(f);
        return;
    }
    fprintf(stderr, "Cannot open configuration file - %s\n", strerror(errno));
    printf("mevra: looked for %s/mevra.cfg (the root is the argument, else $MEVRA, else the "
           "program's directory; mevra --init DIR makes one)\n",
           mevra_root);
    fflush(stdout);
    exit(1);
}

}  // namespace

void startup(int argc, char** argv)
{
    make_room_for_name(argv);
    CommandLine cl = parse_command_line(argc, argv);
    if (cl.help) {
        print_usage(cl, argv[0]);
        exit(0);
    }
    if (cl.version) {
        printf("mevra %s (%s)\n", MEVRA_VERSION, version_text);
        exit(0);
    }
    if (cl.init) exit(init_root(cl.init));
    start_flag = cl.start;
    enter_root(cl, argc, argv);
    require_config_file();
    const char* role = choose_role();
    read_settings();
    fork_into_background(role, cl.foreground);

    arg0pntr = argv;
    close_standard_stream(0);
    for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) signal(sig, SIG_IGN);
    // Children are not left to be reaped by the kernel: the loop watches
    // each one, so that one that ends without its report is noticed, and
    // reaps it then.
    signal(SIGCHLD, SIG_DFL);

    master = strcmp(role, "Master") == 0;
    change_proc_name(prog_desc, role);
    if (!master) connect_to_master();

    archive_logs();
    if (!master && cfg_nfs_mounts() && nfsmounts() != 0) exit(1);

    c_sock = open_service(master_port);
    if (c_sock < 0) {
        mevralog("Failed to open service on port %d\n", master_port);
        exit(1);
    }
    close_standard_stream(1);
    close_standard_stream(2);
    map_stream_owners();
    open_socket_pairs();
}
