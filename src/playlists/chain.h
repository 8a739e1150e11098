// Playlists in memory: doubly linked chains of catalogue tracks, the queue
// and the retrieval list, and the text forms a chain is stored and sent in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "catalogue/album.h"
#include "playlists/entry_line.h"
#include "server/message.h"

constexpr const char* PLAYLIST_DIR = "PlayLists";
constexpr const char* QUEUE_NAME = "current.lst";
constexpr const char* HISTORY_FILE = "history.hst";
constexpr int PLAYLIST_NAME_MAX = 79;   // longest playlist name
constexpr int SHORT_LINE_SIZE = 8;      // "AAAA TT\n"
constexpr int SHORT_LIST_MAX = MESSAGE_TEXT_MAX / SHORT_LINE_SIZE;  // 4096 entries
constexpr int ENTRY_LINE_MAX = 255;     // lines are read at most this long

struct ChainNode {
    ChainNode* next;     // following entry; nullptr at the tail
    ChainNode* prev;     // preceding entry; nullptr at the head
    AlbumEntry* entry;   // album[album_no].entries[track_no], for the text columns
    int32_t album_no;
    int32_t track_no;
    int64_t stamp;       // when the entry was added (history: when it was played); 0 = none
};

extern ChainNode* plist_head;   // the queue current.lst as last read
extern ChainNode* rvlist_head;  // tracks waiting to be ripped, in request order

// True for a track number inside an album and an album inside the table, the
// only entries a chain may hold.
inline bool chain_track_valid(int64_t album_no, int64_t track_no)
{
    return valid_album(album_no) && track_no >= 0 && track_no < MAX_ENTRIES;
}

// True for a name a playlist may have: a plain file name of at most 79 characters.
bool playlist_name_valid(const char* name);

// Appends a node for the track at the tail of the chain head.  1, or -1 after
// "Malloc failed" (chain unchanged); a track outside the table is refused
// with -1 as well, silently, so no node ever points outside it.
int link_track(ChainNode*& head, int album_no, int track_no, int64_t stamp);

// Appends to a chain at a kept tail, so that building a long chain costs no
// walk of it per node.  Tracks outside the table are refused as by link_track.
class ChainBuilder {
public:
    explicit ChainBuilder(ChainNode*& head);
    // 1, or -1 when the track was refused or no node could be had.
    int append(int album_no, int track_no, int64_t stamp);

private:
    ChainNode*& head_;
    ChainNode* last_;
};

// Releases node and every node after it; the caller cuts the link to it first.
void free_chain(ChainNode* node);

// Loads playlist name ("" = the queue) into plist_head, creating a missing
// file empty.  A file that can be neither opened nor created ends the server.
void read_playlist(const char* name);

// A Local's copy of the queue from the Master's short list in msg.text:
// the number of entries, or 0 with plist_head untouched for an empty text.
int playlist_chain(const Message& msg);

// The entry line, the one format of playlist files and history.hst: writes
// node's line with the given stamp into out; returns its length.
int format_entry_line(const ChainNode& node, int64_t stamp, char* out, size_t size);
// True for an entry line written while its catalogue slot was empty: its
// artist column, which follows the track number, is all blanks.  A line that
// ends before the column has no artist to judge.
bool entry_line_artist_blank(const char* line);

// A line of a playlist file that its reader could not use (no entry line, or
// one whose track lies outside the table), as it was read, with the number
// of entries the chain had taken before it.  A rewrite puts it back after as
// many entries, so that what a hand added to a file is never lost.
struct KeptLine {
    int after;
    std::string text;  // its line feed included, unless the file ended first
};
using KeptLines = std::vector<KeptLine>;

// Collects a loader's kept lines in file order.  A line longer than one read
// comes in pieces; the unusable pieces that follow each other are joined
// again, so that such a line is written back whole.
class LineKeeper {
public:
    explicit LineKeeper(KeptLines* kept) : kept_(kept) {}
    // piece could not be used; entries is the length of the chain so far.
    void keep(const char* piece, int entries);
    // piece was used, whether or not it became a node.
    void used() { continues_ = false; }

private:
    KeptLines* kept_;
    bool continues_ = false;  // the last piece kept has the rest of its line to come
};

// Appends every line of f that parses, and names a track inside the table,
// to head; every other line goes to kept when it is given.  line_size bounds
// one read, as fgets does.
void load_chain(ChainNode*& head, FILE* f, KeptLines* kept = nullptr,
                int line_size = ENTRY_LINE_MAX + 1);

// The short list: appends node's "AAAA TT\n" at out (9 bytes free).
void format_short_line(const ChainNode& node, char* out);

// Number of nodes in the chain.
int chain_length(const ChainNode* head);

// Chain surgery.  A node taken out is left linked to nothing.
void unlink_node(ChainNode*& head, ChainNode* n);
void insert_before(ChainNode*& head, ChainNode* n, ChainNode* at);
void insert_after(ChainNode* n, ChainNode* at);
// The node at position pos (from 1), or nullptr past the end.
ChainNode* node_at(ChainNode* head, int pos);
ChainNode* last_node(ChainNode* head);
