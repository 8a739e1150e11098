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
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/config.h"
#include "server/log.h"
#include "server/service.h"
#include "server/stream_owner.h"
#include "sound/output_link.h"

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
    pid_t pid = fork();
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
    if (pick_timeout == 0) pick_timeout = 864000;
    tracks_to_check = static_cast<int>(cfg_integer("TRACKS_TO_CHECK"));
    if (tracks_to_check == 0) tracks_to_check = 1000;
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
        if (connect(master_sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return;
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
    open_output_link();
    make_pair(fd_sock, "fd socketpair creation failed");
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv)
{
    CommandLine cl{0, nullptr};
    int next = 1;
    if (argc > 1 && argv[1][0] == '-') {
        const char* opt = argv[1];
        if (opt[1] == 's' || opt[1] == 'S' || strcasecmp(opt, "--start") == 0) cl.start = 1;
        next = 2;
    }
    if (next < argc) cl.root = argv[next];
    return cl;
}

const char* default_root(const char* env_root, const char* argv0, char* buf, int size)
{
    if (env_root && *env_root) return env_root;
    const char* slash = argv0 ? strrchr(argv0, '/') : nullptr;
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
    snprintf(prog_desc, sizeof prog_desc, "%.5s", server_name[0] ? server_name : "Mevra");
    const char* role = strcasecmp(mode, "master") == 0 ? "Master" : "Local";
    if (already_running(role)) {
        fprintf(stderr, "\n%s mevra server is already running.\n\n", role);
        exit(0);
    }
    return role;
}

// The start-up process reports and ends; only the control process returns.
void fork_into_background(const char* role)
{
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

}  // namespace

void startup(int argc, char** argv)
{
    make_room_for_name(argv);
    CommandLine cl = parse_command_line(argc, argv);
    start_flag = cl.start;
    enter_root(cl, argc, argv);
    const char* role = choose_role();
    read_settings();
    fork_into_background(role);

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
