// The one record that travels on every socket and its wire format: the
// 23-character header, the code table, and the reading rule.  The server and
// its clients share this file (the mevra_wire library); sending with the
// server's destinations is in server/send.h.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MESSAGE_TEXT_MAX = 32768;
constexpr int MESSAGE_HEADER_SIZE = 23;

struct Message {
    int64_t origin;    // descriptor the message arrived on; never transmitted
    uint64_t code;     // 0..255, see MessageCode
    int64_t p1;        // 0 nearly always; CLIENT_OPEN reply: descriptor * 256
    int64_t p2;        // mostly an album number
    int64_t p3;        // mostly a track number or a count
    uint32_t length;   // text length; send_msg recomputes it
    char text[MESSAGE_TEXT_MAX + 1];  // NUL-terminated
};

// Special values carried in p2 and p3.
constexpr int64_t NO_ALBUM = 0xfffe;        // none
constexpr int64_t PAST_CATALOGUE = 0xfffd;  // no such album
constexpr int64_t FAILED = 0xffff;          // failed or not found

enum MessageCode : int {
    ALBUM_READ = 16, ALBUM_WRITE = 17, ALBUM_DELETE = 18, ALBUM_DELETED = 19,
    ALBUM_TEMP = 20, ALBUM_NEW = 21, REFRESH = 22, ALBUM_WRITTEN = 23,
    ALBUM_CHANGE = 24, TRACK_READ = 26,
    EDIT_ARTIST = 33, EDIT_TITLE = 34, HISTORY = 35, DIRLIST = 36, GETTIME = 37,
    RESET = 38, DELETE = 39,
    PLIST_ADD = 49, PLIST_DELETE = 50, PLIST_ADD_LOCAL = 51, PLIST_UP = 52,
    PLIST_DOWN = 53, PLIST_NEXT = 54, PLIST_SHUFFLE = 55, PLIST_UPDATE = 56,
    PLIST_NOW = 57, PLIST_HISTORY = 58, PLIST_APPEND = 59, PLIST_KEEP = 60,
    PLIST_CLEAR = 61, PLIST_GET = 62, PLIST_READ = 63,
    GO = 65, PAUSE = 66, SKIP = 67, STOP = 68, CANCEL = 69, TRACK_PICKED = 70,
    TRACK_PREPARED = 71, TRACK_PLAYED = 72, PULSE_ERROR = 73, CD_EMPTY = 74,
    CD_READY = 75, RIP_DONE = 76, INPUT = 77, RET_QUEUE = 78,
    UNPLAYABLE = 81, OFFLINE = 82, SHORTLIST = 83, DONOTPLAY = 84,
    NO_SELECT = 86, LINK_TRACK = 87, LINK_QUERY = 88,
    RET_REQ = 97, CD_LOADED = 98, CANCELLED = 99, EXOCD = 100, RET_PROG = 101,
    RET_DONE = 102, RET_FINAL = 103, RET_FAILED = 104, KNOWN_CD = 105,
    FREEDB = 106, CD_EJECT = 107, RET_CHECK = 108, AUDIO = 109, WRITE_CD = 110,
    CDW_DONE = 111, CLIENT_OPEN = 112, OFFLINE_PLIST_READ = 113,
    OFFLINE_PLIST_UPDATE = 114,
    VOLUME = 128, PAUSED = 129,
    REBOOT = 161, SHUTDOWN = 162, STOP_SERVICE = 163, SERVICE_STOPPED = 164,
    ALERT = 165,
    CONSOLE = 177, JUKEBOX = 178, RANDOM = 179, MIXED = 180, PLAYLST = 181,
    PLAYMIXED = 182, GET_MODE = 183, CHANGE_MODE = 184, SET_PLIST = 185,
    GET_PLIST = 186, CD_WAITING = 187,
    // Album art, this system's own family: an album's cover travels in
    // base64 chunks that fit the text bound.
    ART_READ = 192, ART_WRITE = 193, ART_WRITTEN = 194,
};

// The name the message log shows for a code, or nullptr for a code without one.
const char* code_log_name(uint64_t code);

// Writes the 23-character header of msg (code, p1, p2, p3, length) into out,
// which must hold MESSAGE_HEADER_SIZE + 1 bytes.  Also frames audio blocks.
void format_header(char* out, uint64_t code, int64_t p1, int64_t p2, int64_t p3,
                   uint32_t length);

// Parses a 23-character header into msg's code, p1, p2, p3 and length.
// False when it is not five hexadecimal numbers each followed by a space.
bool parse_header(const char* header, Message& msg);

// Encodes msg (header and text up to its first NUL) into out, which holds
// MESSAGE_HEADER_SIZE + MESSAGE_TEXT_MAX + 1 bytes; returns the byte count.
size_t encode_message(Message& msg, char* out);

// Clears msg to an empty message with the given code.
void clear_message(Message& msg, int code);

// Sets msg's text, cut to MESSAGE_TEXT_MAX characters.
void set_text(Message& msg, const char* text);

// Reads one framed message from fd into msg: the 23-character header, then
// the declared text.  False means the connection is to be treated as gone
// (end of file, error, malformed header, a length above MESSAGE_TEXT_MAX,
// a number wider than its field, or a header or text whose rest does not
// arrive within text_wait_ms).
// bytes_read tells how many header bytes the first read returned, header_out
// (MESSAGE_HEADER_SIZE + 1 bytes, or nullptr) receives them.  The control
// process reads its children's sockets this way: a child writes each message
// whole.
constexpr int text_wait_ms = 3000;
bool read_message(int fd, Message& msg, int& bytes_read, char* header_out);

// The two halves of read_message for a peer whose text may come slowly.
// read_header: the header alone, as read_message reads it (a greeting's
// text is never read, whatever its length says).  read_arrived_text: what has
// arrived of msg's text after the first got bytes, without waiting; partial
// until all msg.length bytes are there.
bool read_header(int fd, Message& msg, int& bytes_read, char* header_out);
enum class TextRead { complete, partial, failed };
TextRead read_arrived_text(int fd, Message& msg, uint32_t& got);

// The header of a peer on a network, which may split it anywhere: what has
// arrived of it after the first got bytes, into header (MESSAGE_HEADER_SIZE
// + 1 bytes), without waiting.  Once complete, take_header parses it into
// msg as read_header would; false for a header read_header refuses: one
// that does not parse, a length above MESSAGE_TEXT_MAX, or a number wider
// than its field (a code above 0xff, p1, p2 or p3 above 0xffff).
TextRead read_arrived_header(int fd, char* header, int& got);
bool take_header(const char* header, int fd, Message& msg);
