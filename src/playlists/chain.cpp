/*
 * Builds and edits doubly linked chains of catalogue tracks, filled from playlist files or from
 * the short records of a message. New nodes are linked at the end through ChainBuilder;
 * read_playlist and playlist_chain both replace the shared chain at plist_head. Nodes come from
 * malloc and live until free_chain, so unlinking one does not release it. Each node points into
 * the album table, which is where a formatted line gets its artist, title and duration.
 */
#include "playlists/chain.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "playlists/playlist_file.h"
#include "server/log.h"
#include "server/root_file.h"

ChainNode* plist_head = nullptr;
ChainNode* rvlist_head = nullptr;

bool playlist_name_valid(const char* name)
{
    return strnlen(name, PLAYLIST_NAME_MAX + 1) <= PLAYLIST_NAME_MAX && plain_file_name(name);
}

namespace {

ChainNode* make_node(int album_no, int track_no, int64_t stamp)
{
    // Has to come before the table is indexed below. The caller gets nullptr, and append turns
    // that into -1 with the chain unchanged.
    if (!chain_track_valid(album_no, track_no)) return nullptr;
    auto* node = static_cast<ChainNode*>(malloc(sizeof(ChainNode)));
    if (!node) {
        mevralog("Malloc failed");
        return nullptr;
    }
    node->next = node->prev = nullptr;
    node->entry = &album[album_no].entries[track_no];
    node->album_no = album_no;
    node->track_no = track_no;
    node->stamp = stamp;
    return node;
}

}  // namespace

// The end is looked up once, which makes each append a constant step. While a builder is in use,
// the chain's last node must not be changed by other means, or last_ goes stale.
ChainBuilder::ChainBuilder(ChainNode*& head) : head_(head), last_(last_node(head)) {}

int ChainBuilder::append(int album_no, int track_no, int64_t stamp)
{
    ChainNode* node = make_node(album_no, track_no, stamp);
    if (!node) return -1;
    node->prev = last_;
    if (last_)
        last_->next = node;
    else
        head_ = node;
    last_ = node;
    return 1;
}

int link_track(ChainNode*& head, int album_no, int track_no, int64_t stamp)
{
    return ChainBuilder(head).append(album_no, track_no, stamp);
}

void free_chain(ChainNode* node)
{
    // next is read before the node is freed. The caller's own head pointer still holds the old
    // address and has to be reset by the caller.
    while (node) {
        ChainNode* next = node->next;
        free(node);
        node = next;
    }
}

int chain_length(const ChainNode* head)
{
    int n = 0;
    for (; head; head = head->next) ++n;
    return n;
}

static constexpr const char* entry_line_format = "%8.8" PRIX64 " %04d/%02d %-28.28s - %-29.29s [%s]\n";
static constexpr const char* short_line_format = "%4.4d %2.2d\n";
// %d reads leading zeros as decimal, so "0012 03" gives 12 and 3; %i would take 0012 as octal 10.
static constexpr const char* short_line_scan = "%d %d\n";

int format_entry_line(const ChainNode& node, int64_t stamp, char* out, size_t size)
{
    const AlbumEntry& e = *node.entry;
    // The precisions bound artist and title; the duration is copied so that
    // a field filled to the brim cannot run past its array.
    char duration[sizeof e.duration + 1];
    memcpy(duration, e.duration, sizeof e.duration);
    duration[sizeof e.duration] = '\0';
    return snprintf(out, size, entry_line_format, stamp, node.album_no, node.track_no, e.artist,
                    e.title, duration);
}

bool entry_line_artist_blank(const char* line)
{
    // The column stands after "AAAA/TT " (column 18 of a line as written),
    // wherever blanks before the stamp or a longer stamp have moved it.
    const char* slash = strchr(line, '/');
    if (!slash) return false;
    // The slash, two track digits and a blank make 4 characters. The check below needs all 32 from
    // the slash on, so a line cut off inside the artist column counts as not blank.
    const char* artist = slash + 4;
    constexpr size_t artist_width = 28;
    if (strnlen(slash, artist_width + 4) < artist_width + 4) return false;
    for (size_t i = 0; i < artist_width; ++i)
        if (artist[i] != ' ') return false;
    return true;
}

void LineKeeper::keep(const char* piece, int entries)
{
    if (!kept_) return;
    // A line longer than the reader's buffer arrives in pieces; a piece without a line feed marks
    // the next one as its continuation. With 127 characters a read, a 200-character line comes as
    // 127 and the rest, and both join one KeptLine under the first piece's entry count.
    if (continues_ && !kept_->empty())
        kept_->back().text += piece;
    else
        kept_->push_back(KeptLine{entries, piece});
    size_t len = strlen(piece);
    continues_ = len > 0 && piece[len - 1] != '\n';
}

void format_short_line(const ChainNode& node, char* out)
{
    snprintf(out, SHORT_LINE_SIZE + 1, short_line_format, node.album_no, node.track_no);
}

void load_chain(ChainNode*& head, FILE* f, KeptLines* kept, int line_size)
{
    char line[ENTRY_LINE_MAX + 1];
    if (line_size > (int)sizeof line) line_size = sizeof line;
    int64_t stamp;
    int album_no, track_no;
    ChainBuilder chain(head);
    LineKeeper keeper(kept);
    // Starts from what the chain already holds, so the positions of kept lines count from its head
    // even when loading appends.
    int entries = chain_length(head);
    while (fgets(line, line_size, f)) {
        if (!parse_entry_line(line, stamp, album_no, track_no) || !chain_track_valid(album_no, track_no)) {
            keeper.keep(line, entries);
            continue;
        }
        keeper.used();
        if (chain.append(album_no, track_no, stamp) > 0) ++entries;
    }
}

void read_playlist(const char* name)
{
    if (name[0] == '\0') name = QUEUE_NAME;
    if (!playlist_name_valid(name)) return;
    char path[PLAYLIST_PATH_SIZE];
    playlist_path(path, name);
    FILE* f = open_root_file(path);
    if (!f) f = create_root_file(path);
    if (!f) {
        mevralog("Problem creating playlist file - %s", strerror(errno));
        exit(1);
    }
    // The old chain goes only once the file is open; a name refused above leaves it as it was.
    free_chain(plist_head);
    plist_head = nullptr;
    load_chain(plist_head, f);
    fclose(f);
}

int playlist_chain(const Message& msg)
{
    if (msg.length == 0) return 0;
    free_chain(plist_head);
    plist_head = nullptr;
    size_t len = strnlen(msg.text, MESSAGE_TEXT_MAX);
    ChainBuilder chain(plist_head);
    for (size_t at = 0; at < len; at += SHORT_LINE_SIZE) {
        char record[SHORT_LINE_SIZE + 1] = {};
        // The last record may be short. The zeroed array has one byte more than a record, so
        // sscanf finds an end in either case.
        memcpy(record, msg.text + at, len - at < SHORT_LINE_SIZE ? len - at : SHORT_LINE_SIZE);
        int album_no, track_no;
        if (sscanf(record, short_line_scan, &album_no, &track_no) == 2)
            chain.append(album_no, track_no, 0);
    }
    return chain_length(plist_head);
}

// The node's own links are cleared last, after its neighbours have been joined through them. It
// can then be inserted again or freed.
void unlink_node(ChainNode*& head, ChainNode* n)
{
    if (n->prev)
        n->prev->next = n->next;
    else
        head = n->next;
    if (n->next) n->next->prev = n->prev;
    n->next = n->prev = nullptr;
}

// n must already be out of any chain, since its links are overwritten, and at must not be null.
// head moves when at was the first node.
void insert_before(ChainNode*& head, ChainNode* n, ChainNode* at)
{
    n->next = at;
    n->prev = at->prev;
    if (at->prev)
        at->prev->next = n;
    else
        head = n;
    at->prev = n;
}

void insert_after(ChainNode* n, ChainNode* at)
{
    n->prev = at;
    n->next = at->next;
    if (at->next) at->next->prev = n;
    at->next = n;
}

// Positions count from 1: in a chain of three, 3 takes two steps to the last node and 4 gives
// nullptr. A position below 1 gives the head.
ChainNode* node_at(ChainNode* head, int pos)
{
    for (int i = 1; head && i < pos; ++i) head = head->next;
    return head;
}

ChainNode* last_node(ChainNode* head)
{
    while (head && head->next) head = head->next;
    return head;
}
