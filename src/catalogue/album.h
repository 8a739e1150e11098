// The album table: every album of the catalogue in memory, mirrored by one
// small text file per album (Data/cdNNNN, Local/cd0000 for the disc in the
// drive), and the three operations that move an album between file, message
// text and memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "catalogue/album_text.h"
#include "server/message.h"

constexpr int ALBUM_SLOTS = 9021;     // album numbers 0..9020
constexpr int DRIVE_ALBUM = 0;        // the disc in the local drive
constexpr int FIRST_CATALOGUE = 1;
constexpr int LAST_CATALOGUE = 3000;
constexpr int FIRST_TEMPORARY = 9000;
constexpr int LAST_TEMPORARY = 9019;

struct Album {
    int32_t in_use;       // 0 free, 1 loaded
    int32_t track_count;  // entries 1..track_count are the tracks
    AlbumEntry entries[MAX_ENTRIES];
};

// The header's two words under their header names.
inline int64_t& disc_id(Album& a) { return a.entries[0].last_picked; }
inline int64_t& owner(Album& a) { return a.entries[0].play_count; }

extern Album album[ALBUM_SLOTS];
extern int32_t max_album;     // highest catalogue (or written) album number
extern int32_t online_tracks; // catalogue tracks with online = 1
// Counts every change of the table (an album read, written or cleared), so
// that a reader can tell whether anything changed since it last looked.
extern uint64_t album_generation;

// True for a number that indexes the table.
inline bool valid_album(int64_t n) { return n >= 0 && n < ALBUM_SLOTS; }

// The album's file: Local/cd0000 for the drive's album, Data/cdNNNN else.
void album_file_name(int n, char* out, size_t size);
// A track's audio file: Media/AAAA_TT.wav.
void track_file_name(int album_no, int track_no, char* out, size_t size);
// The permissions an ordinary create gives a file: 0666 less the process's
// file-creation mask.  Catalogue files are 0666 for every server and client
// to edit; the drive's album and the link files are made as any other file.
unsigned default_file_mode();

// File to table: 1 when album n is now loaded from its file.
int read_album(int n);
// Message text to table (album p2); nothing is written to disk.
void read_album_data(const Message& msg);
// Table to file, then the ALBUM_WRITTEN broadcast: 0 on success, -1 on failure.
int write_album(int n);

// write_album in two steps, for a change that must not reach the table
// unless it reached the file.  save_album writes a as album n's file and
// leaves the table alone: 0 on success, -1 after the log line says why.
// commit_album, right after a successful save, makes a album n in the table
// and announces it with ALBUM_WRITTEN.
int save_album(int n, const Album& a);
void commit_album(int n, const Album& a);
// Both: 0 when a is album n in the file and the table, -1 when neither changed.
int replace_album(int n, const Album& a);

// A client's change of an album, answered as failed: p2 65535, p3 0, no text.
void answer_failed(Message& msg);

// read_album_data into a instead of the table; returns the number of
// entries taken (the header counts), under 2 for a text that holds no track.
int parse_album_message(const Message& msg, Album& a);

// Appends entry i of album n in the three-line format to out (size bytes
// free); returns the number of characters written.
int format_album_entry(const Album& a, int i, char* out, int size);

// Start-up: clears the table, loads albums 1..3000 and counts online tracks,
// lowers tracks_to_check, then loads the temporary albums.
void load_catalogue();

// A client connection closed: temporary albums it owned lose their owner.
void release_temporary_albums(int fd);
