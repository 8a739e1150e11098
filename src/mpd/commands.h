// The MPD commands: one table of names with their argument counts and
// handlers, the dispatcher that checks a command against it, and what a
// handler stands on.  A handler writes its reply to out and reports a
// failure by throwing CommandError; changes it causes are gathered in changed for
// the idle clients.
#pragma once

#include <string>
#include <vector>

#include "mpd/library.h"
#include "mpd/server_link.h"
#include "mpd/session.h"

// The protocol's error numbers.
enum AckCode {
    ACK_NOT_LIST = 1,
    ACK_ARG = 2,
    ACK_PASSWORD = 3,
    ACK_PERMISSION = 4,
    ACK_UNKNOWN = 5,
    ACK_NO_EXIST = 50,
    ACK_PLAYLIST_MAX = 51,
    ACK_SYSTEM = 52,
    ACK_PLAYLIST_LOAD = 53,
    ACK_UPDATE_ALREADY = 54,
    ACK_PLAYER_SYNC = 55,
    ACK_EXIST = 56,
};

struct CommandError {
    int code;
    std::string message;
};

// The longest queue the gateway builds: the server announces a queue of at
// most 4096 entries.
constexpr size_t MAX_QUEUE = 4000;

struct Context {
    Library& library;
    ServerLink& link;
    Session& session;
    std::string& out;
    unsigned& changed;
};

using Args = std::vector<std::string>;
using Handler = void (*)(Context&, const Args&);

struct Command {
    const char* name;
    int min_args;
    int max_args;        // -1: any number
    Handler run;
    bool offered = true; // false: named by notcommands, answered with an error
};

const std::vector<Command>& command_table();
const Command* find_command(const std::string& name);

enum class Outcome { ok, failed, close };
// Runs one command line; an error is written as "ACK [code@list_index]
// {command} message".  list_index is the place in a command list.
Outcome run_command(Context& ctx, const std::string& line, int list_index);

// Pieces the handlers share.
int parse_int(const std::string& s);
unsigned parse_uint(const std::string& s);
// "N" or "START:END" (END may be empty: to the end); end is one past.
void parse_range(const std::string& s, size_t& start, size_t& end, size_t limit);
bool parse_bool(const std::string& s);
Connection& server_of(Context& ctx);
void settle(Context& ctx);
void write_song(std::string& out, const Song& s, unsigned tags, int64_t modified);
void write_queue_entry(Context& ctx, size_t position);
std::string iso_time(int64_t seconds);
// The songs a file or folder name stands for ("" for all); false when none.
bool songs_under(const Library& library, std::string uri, std::vector<const Song*>& songs);

struct Picture;
// One chunk of a picture from offset, at most limit bytes, as a binary
// response carries it (readpicture names its type).
void write_picture(std::string& out, const Picture& picture, size_t offset, size_t limit, bool with_type);

// Edits of a playlist, pipelined: the requests go out a window at a time and
// the answers are taken in order.  Returns how many the server refused.
struct EditCount {
    size_t done = 0, refused = 0, failed = 0;
};
EditCount edit_tracks(Context& ctx, int code, const std::string& playlist,
                      const std::vector<ListEntry>& tracks);
// Adds the songs not yet in the queue, in order.
void queue_songs(Context& ctx, const std::vector<const Song*>& songs);

void add_status_commands(std::vector<Command>& table);
void add_playback_commands(std::vector<Command>& table);
void add_queue_commands(std::vector<Command>& table);
void add_database_commands(std::vector<Command>& table);
void add_playlist_commands(std::vector<Command>& table);
