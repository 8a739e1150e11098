// Start-up: from the command line to the service loop, and the settings and
// descriptors it leaves for the rest of the server.
#pragma once

#include <cstdint>
#include <string>

constexpr const char* version_text = "Mevra Server V5.00";

// A socket pair to a child: the child writes to [0], the control process
// waits on [1].
using SocketPair = int[2];

extern char mevra_root[80];     // absolute path of the root (working) directory
extern int master;              // 1 in the Master, 0 in a Local
extern char server_name[16];    // SERVER_NAME
extern char prog_desc[16];      // process name prefix, 5 characters
extern char** arg0pntr;         // the argument vector, kept for process naming
extern char master_server[80];  // MASTER_SERVER
extern char master_root[80];    // MASTER_ROOT
extern int master_port;         // MASTER_PORT
extern char cd_rom[64];         // CD_DRIVE
extern char paranoia[64];       // PARANOIA
extern char freedb_host[80];    // FREEDB_HOST
extern char freedb_hello[80];   // FREEDB_HELLO
extern int track_linking;       // TRACK_LINKING
extern int64_t pick_timeout;    // TIMEOUT, seconds
extern int tracks_to_check;     // TRACKS_TO_CHECK
extern int play_mode;           // index of PLAYING_MODE in play_mode_names
extern int start_flag;          // -s / --start given

extern int master_sock;         // Local: TCP link to the Master
extern SocketPair play_sock, pick_sock, prep_sock, rip_sock, cdw_sock, fd_sock, cd_sock;
extern int cd_present;          // a CD drive is configured
extern int cd_drive;            // its open descriptor, 0 = none
extern int cd_pid;              // the CD supervisor, 0 = none

extern const char* const play_mode_names[7];

// The ground of start-up, from the command line to the socket pairs of the
// children; returns only in the control process.  The subsystems' tables
// are filled by the layer above before the service loop starts.
void startup(int argc, char** argv);

// The parsed command line.  --foreground, --help, --version and --init DIR
// may stand before or after the one old-style option (-s, --start, or any
// other word that begins with "-", which is skipped).
struct CommandLine {
    int start;          // -s, -S..., --start
    const char* root;   // the root directory argument, or nullptr
    int foreground;     // --foreground: no fork into the background (under systemd)
    int help;           // --help, -h
    int version;        // --version
    const char* init;   // --init DIR: the directory to make a root of, or nullptr
};
CommandLine parse_command_line(int argc, char** argv);

// Makes dir a root of its own: the directory and its folders, and a
// mevra.cfg (the example configuration with MASTER_ROOT set to dir) unless
// one is there.  0 when done; otherwise 1, with the reason on standard error.
int init_root(const char* dir);

// The example configuration with the value of its MASTER_ROOT line replaced
// by root.
std::string example_config_for(const std::string& root);

// The root directory to use when the command line gives none: MEVRA, else the
// directory part of the program's path; nullptr for none.
const char* default_root(const char* env_root, const char* argv0, char* buf, int size);

// Index of name in play_mode_names (without regard to case), 0 for none.
int play_mode_index(const char* name);

// Names the calling process "prefix role", for the kernel and for the
// command line other programs read.
void change_proc_name(const char* prefix, const char* role);

// Re-executes the program when its argument area is too short to hold the
// process name; returns when there is room (or the re-execution failed).
void make_room_for_name(char** argv);

// A Local's NFS mounts of Media, Data and PlayLists: 0 when all are in place.
int nfsmounts();
