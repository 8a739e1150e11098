// The catalogue as a music database, answered from the gateway's memory:
// folders of artists and albums, songs found by filters, tag lists.
#include <algorithm>
#include <map>
#include <set>
#include <strings.h>

#include "mpd/commands.h"
#include "mpd/filter.h"
#include "mpd/hooks.h"

// Answers questions about the music catalogue by writing reply lines straight from the library
// held in memory; only the pictures are fetched, over the server link. The folder commands clean
// the path, then try it as a file, an album folder or an artist folder, and fail when nothing
// fits. The filter commands share one path: parse the filter, read the sort and window words
// behind it, collect pointers to the matching songs, sort, cut, and then print or queue them. Tag
// lists are built as sorted sets of rows, and finished answers are kept until the library's
// version moves.
void write_picture(std::string& out, const Picture& picture, size_t offset, size_t limit, bool with_type)
{
    // An offset equal to the size passes and gives an empty chunk, so a client that reads on until
    // nothing comes gets a regular end; only an offset beyond it fails.
    if (offset > picture.bytes.size()) throw CommandError{ACK_ARG, "Bad file offset"};
    // The check above keeps this subtraction from wrapping. With 10000 bytes, a limit of 8192 and
    // offset 8192, n is 1808.
    size_t n = std::min(limit, picture.bytes.size() - offset);
    // This is the size of the whole picture, from which the client works out how many chunks
    // remain; the chunk's own length follows as "binary".
    out += "size: " + std::to_string(picture.bytes.size()) + "\n";
    if (with_type && !picture.mime.empty()) out += "type: " + picture.mime + "\n";
    out += "binary: " + std::to_string(n) + "\n";
    out.append(picture.bytes, offset, n);
    // The newline comes after the raw bytes and is not counted in n.
    out += "\n";
}

namespace {

// Strips slashes at both ends but keeps those inside: "/A/B/" becomes "A/B", and "/" becomes the
// empty string, which the callers take as the root.
std::string clean_uri(std::string uri)
{
    while (!uri.empty() && uri.back() == '/') uri.pop_back();
    while (!uri.empty() && uri.front() == '/') uri.erase(0, 1);
    return uri;
}

void write_dir(Context& ctx, const std::string& dir, bool modified = true)
{
    ctx.out += "directory: " + dir + "\n";
    if (modified) ctx.out += "Last-Modified: " + iso_time(ctx.library.updated()) + "\n";
}

void write_album_songs(Context& ctx, const LibraryAlbum& a, bool info)
{
    for (const Song& s : a.songs) {
        if (info)
            write_song(ctx.out, s, ctx.session.tags, ctx.library.updated());
        else
            ctx.out += "file: " + s.file + "\n";
    }
}

void lsinfo(Context& ctx, const Args& args)
{
    std::string uri = clean_uri(args.empty() ? "" : args[0]);
    const Library& lib = ctx.library;
    // The root is the one place where stored playlists appear beside the artist folders.
    if (uri.empty()) {
        for (const auto& [artist, albums] : lib.artist_dirs()) write_dir(ctx, artist);
        for (const auto& [name, list] : lib.playlists())
            ctx.out += "playlist: " + name + "\nLast-Modified: " + iso_time(list.modified) + "\n";
        return;
    }
    if (const Song* s = lib.find_file(uri)) {
        write_song(ctx.out, *s, ctx.session.tags, lib.updated());
        return;
    }
    // An album outside the database is not listed even if its folder is known: the path falls
    // through to the artist lookup below.
    if (const LibraryAlbum* a = lib.find_dir(uri); a && in_database(a->number)) {
        write_album_songs(ctx, *a, true);
        return;
    }
    auto artist = lib.artist_dirs().find(uri);
    if (artist == lib.artist_dirs().end()) throw CommandError{ACK_NO_EXIST, "No such directory"};
    // Album names are stored without their artist, so the full path is put together here for the
    // client to send back.
    for (const std::string& album : artist->second) write_dir(ctx, uri + "/" + album);
}

void list_all(Context& ctx, const Args& args, bool info)
{
    std::string uri = clean_uri(args.empty() ? "" : args[0]);
    const Library& lib = ctx.library;
    if (const Song* s = lib.find_file(uri)) {
        if (info)
            write_song(ctx.out, *s, ctx.session.tags, lib.updated());
        else
            ctx.out += "file: " + s->file + "\n";
        return;
    }
    if (const LibraryAlbum* a = lib.find_dir(uri); a && in_database(a->number)) {
        write_album_songs(ctx, *a, info);
        return;
    }
    // The root counts as found from the start, so an empty catalogue gives an empty reply and not
    // an error.
    bool found = uri.empty();
    for (const auto& [artist, albums] : lib.artist_dirs()) {
        if (!uri.empty() && artist != uri) continue;
        found = true;
        // Passing info on as the modified flag keeps listall to bare names, while listallinfo adds
        // the times.
        write_dir(ctx, artist, info);
        for (const std::string& album : albums) {
            write_dir(ctx, artist + "/" + album, info);
            if (const LibraryAlbum* a = lib.find_dir(artist + "/" + album)) write_album_songs(ctx, *a, info);
        }
    }
    if (!found) throw CommandError{ACK_NO_EXIST, "No such directory"};
}

void listall(Context& ctx, const Args& args) { list_all(ctx, args, false); }
void listallinfo(Context& ctx, const Args& args) { list_all(ctx, args, true); }

void listfiles(Context& ctx, const Args& args)
{
    std::string uri = clean_uri(args.empty() ? "" : args[0]);
    const Library& lib = ctx.library;
    if (uri.empty()) {
        for (const auto& [artist, albums] : lib.artist_dirs()) write_dir(ctx, artist);
        return;
    }
    if (const LibraryAlbum* a = lib.find_dir(uri); a && in_database(a->number)) {
        // Names here are relative to the folder: with dir "A/B" the file "A/B/01.mp3" is cut after
        // 3 + 1 characters and leaves "01.mp3".
        for (const Song& s : a->songs)
            ctx.out += "file: " + s.file.substr(a->dir.size() + 1) + "\nLast-Modified: " + iso_time(lib.updated()) + "\n";
        return;
    }
    auto artist = lib.artist_dirs().find(uri);
    if (artist == lib.artist_dirs().end()) throw CommandError{ACK_NO_EXIST, "No such directory"};
    for (const std::string& album : artist->second) write_dir(ctx, album);
}

// The words after a filter: sort TAG, window START:END.
struct Shape {
    Tag sort = Tag::none;
    bool descending = false;
    // These defaults mean the whole result; matching() cuts end down to the number of songs found.
    size_t start = 0, end = SIZE_MAX;
};

// Reads key and value pairs from index at, where the filter parser stopped. A key without a value
// or an unknown key fails the whole command before anything is written.
Shape shape_of(const Args& args, size_t at)
{
    Shape shape;
    while (at < args.size()) {
        if (at + 1 >= args.size()) throw CommandError{ACK_ARG, "too few arguments"};
        const std::string& key = args[at];
        const std::string& value = args[at + 1];
        if (strcasecmp(key.c_str(), "sort") == 0) {
            std::string name = value;
            if (!name.empty() && name[0] == '-') {
                shape.descending = true;
                name.erase(0, 1);
            }
            shape.sort = tag_of(name);
            // Last-Modified is accepted but leaves sort at none: the songs are all written with
            // the library's one update time, so their order would not change.
            if (shape.sort == Tag::none && strcasecmp(name.c_str(), "Last-Modified") != 0)
                throw CommandError{ACK_ARG, "Unknown sort tag"};
        } else if (strcasecmp(key.c_str(), "window") == 0) {
            // The number of matches is not known yet, hence no real limit here.
            parse_range(value, shape.start, shape.end, SIZE_MAX);
        } else {
            throw CommandError{ACK_ARG, "Unknown filter type"};
        }
        at += 2;
    }
    return shape;
}

// Serves find, search and their adding forms, which differ only in fold. The pointers returned
// refer to the library's own songs, so they must be used before the library changes.
std::vector<const Song*> matching(Context& ctx, const Args& args, bool fold, Shape& shape)
{
    Filter f;
    size_t at = 0;
    std::string error;
    if (!f.parse(args, at, fold, error, {"sort", "window"})) throw CommandError{ACK_ARG, error};
    if (f.empty()) throw CommandError{ACK_ARG, "too few arguments"};
    shape = shape_of(args, at);
    std::vector<const Song*> songs;
    ctx.library.for_each_song([&](const Song& s) {
        if (f.matches(s)) songs.push_back(&s);
    });
    if (shape.sort != Tag::none) {
        auto key = [&](const Song* s) {
            // Track numbers are padded to eight digits so that comparing text gives the order of
            // numbers: 7 becomes "00000007" and sorts before "00000012", while a plain "12" would
            // come before "7".
            if (shape.sort == Tag::track) return std::string(8 - std::min<size_t>(8, std::to_string(s->track).size()), '0') + std::to_string(s->track);
            std::string v;
            tag_value(*s, shape.sort, v);
            return v;
        };
        std::stable_sort(songs.begin(), songs.end(), [&](const Song* a, const Song* b) {
            // Descending swaps the operands instead of negating the result: equal songs must
            // compare as not less in both directions, and they then keep their library order.
            return shape.descending ? key(b) < key(a) : key(a) < key(b);
        });
    }
    // Both ends are clamped, so window 10:20 over 15 matches gives the last five, and a start past
    // the end gives nothing.
    size_t b = std::min(shape.start, songs.size()), e = std::min(shape.end, songs.size());
    return std::vector<const Song*>(songs.begin() + static_cast<long>(b), songs.begin() + static_cast<long>(e));
}

void find_songs(Context& ctx, const Args& args, bool fold)
{
    Shape shape;
    for (const Song* s : matching(ctx, args, fold, shape))
        write_song(ctx.out, *s, ctx.session.tags, ctx.library.updated());
}

void find(Context& ctx, const Args& args) { find_songs(ctx, args, false); }
void search(Context& ctx, const Args& args) { find_songs(ctx, args, true); }

void add_found(Context& ctx, const Args& args, bool fold)
{
    Shape shape;
    queue_songs(ctx, matching(ctx, args, fold, shape));
}

void findadd(Context& ctx, const Args& args) { add_found(ctx, args, false); }
void searchadd(Context& ctx, const Args& args) { add_found(ctx, args, true); }

// Takes "group TAG" pairs up to the end of the line, in the order given. The pseudo tags are
// refused because a group needs one definite tag to print.
std::vector<Tag> groups_of(const Args& args, size_t at)
{
    std::vector<Tag> groups;
    while (at < args.size()) {
        if (strcasecmp(args[at].c_str(), "group") != 0 || at + 1 >= args.size())
            throw CommandError{ACK_ARG, "Malformed group"};
        Tag t = tag_of(args[at + 1]);
        if (t == Tag::none || t == Tag::any || t == Tag::other)
            throw CommandError{ACK_ARG, "Unknown tag type: " + args[at + 1]};
        groups.push_back(t);
        at += 2;
    }
    return groups;
}

// The values of a tag among the songs, with the values of the groups each
// comes under, sorted, each once.
void list_values(Context& ctx, const Args& args)
{
    Tag type = tag_of(args[0]);
    if (type == Tag::none || type == Tag::any) throw CommandError{ACK_ARG, "Unknown tag type: " + args[0]};
    Filter f;
    size_t at = 1;
    std::string error;
    if (args.size() == 2 && args[1][0] != '(') {
        // The oldest form: "list album ARTIST".
        if (type != Tag::album) throw CommandError{ACK_ARG, "should be \"Album\" for 3 arguments"};
        // The bare name is rewritten as an artist filter, so both forms run through the same code
        // below.
        Args pair = {"artist", args[1]};
        size_t p = 0;
        f.parse(pair, p, false, error);
        // Both words are used up, so groups_of finds nothing left to read.
        at = 2;
    } else if (!f.parse(args, at, false, error, {"group"})) {
        throw CommandError{ACK_ARG, error};
    }
    std::vector<Tag> groups = groups_of(args, at);
    // The last group named becomes the outermost: "list title group album group artist" gives the
    // keys artist, album, title.
    std::vector<Tag> keys(groups.rbegin(), groups.rend());
    keys.push_back(type);
    std::vector<std::string> names;
    for (size_t k = 0; k + 1 < keys.size(); ++k) names.push_back(tag_name(keys[k]));
    names.push_back(type == Tag::other ? args[0] : tag_name(type));
    // The set drops duplicate rows and sorts them by the outermost key first, which puts equal
    // groups next to each other; the printing loop relies on that.
    std::set<std::vector<std::string>> rows;
    std::vector<std::string> row(keys.size());
    ctx.library.for_each_song([&](const Song& s) {
        if (!f.matches(s)) return;
        for (size_t k = 0; k < keys.size(); ++k) {
            // The row is reused from song to song, so the previous value has to go first.
            row[k].clear();
            // A song without the listed tag is left out; one that lacks only a group's tag stays,
            // under that group's value as it is in the row.
            if (!tag_value(s, keys[k], row[k]) && k + 1 == keys.size()) return;
        }
        rows.insert(row);
    });
    std::vector<const std::string*> last(keys.size(), nullptr);
    for (const auto& r : rows) {
        bool changed = false;
        for (size_t k = 0; k < keys.size(); ++k) {
            // A group line is left out while it and the groups outside it repeat; after one change
            // the inner ones are written again. Rows (A,X), (A,Y), (B,Y) print A, X, Y, B, Y. The
            // listed tag itself is printed for each row.
            if (!changed && last[k] && *last[k] == r[k] && k + 1 < keys.size()) continue;
            changed = true;
            ctx.out += names[k] + ": " + r[k] + "\n";
            last[k] = &r[k];
        }
    }
}

// Clients ask for the same lists again and again (every album, every
// artist) while the catalogue stays as it is: the answers are kept until
// it changes.
void list(Context& ctx, const Args& args)
{
    // The store is shared by all clients, which works because the answer depends on the arguments
    // and the library, not on the session.
    static uint64_t version = 0;
    static std::map<std::string, std::string> answers;
    if (version != ctx.library.database_version()) {
        answers.clear();
        version = ctx.library.database_version();
    }
    std::string key;
    // The zero byte marks where an argument ends, so "a b" as one argument and "a", "b" as two get
    // different keys.
    for (const auto& a : args) key += a + '\0';
    auto it = answers.find(key);
    if (it != answers.end()) {
        ctx.out += it->second;
        return;
    }
    // out may already hold replies of earlier commands in a list; only what is written after this
    // mark belongs to the answer.
    size_t mark = ctx.out.size();
    // An error thrown here leaves before the store below, so failures are not kept.
    list_values(ctx, args);
    // Bounds the memory: at 64 answers the store starts afresh.
    if (answers.size() >= 64) answers.clear();
    answers[key] = ctx.out.substr(mark);
}

void count(Context& ctx, const Args& args)
{
    Filter f;
    size_t at = 0;
    std::string error;
    if (!f.parse(args, at, false, error, {"group"})) throw CommandError{ACK_ARG, error};
    std::vector<Tag> groups = groups_of(args, at);
    if (groups.size() > 1) throw CommandError{ACK_ARG, "Too many groups"};
    std::map<std::string, std::pair<int64_t, int64_t>> totals;
    ctx.library.for_each_song([&](const Song& s) {
        if (!f.matches(s)) return;
        std::string key;
        // Songs without the group's tag are still counted, under the key as tag_value leaves it.
        if (!groups.empty()) tag_value(s, groups[0], key);
        auto& t = totals[key];
        ++t.first;
        t.second += s.seconds;
    });
    if (groups.empty()) {
        // Indexing creates a zero pair when nothing matched, so the reply is then 0 songs and 0
        // playtime. With a group, values without matches do not appear at all.
        auto t = totals[""];
        ctx.out += "songs: " + std::to_string(t.first) + "\nplaytime: " + std::to_string(t.second) + "\n";
        return;
    }
    for (const auto& [key, t] : totals)
        ctx.out += std::string(tag_name(groups[0])) + ": " + key + "\nsongs: " + std::to_string(t.first) +
                   "\nplaytime: " + std::to_string(t.second) + "\n";
}

// The catalogue is always current: an update only tells the idle clients.
void update(Context& ctx, const Args&)
{
    // No job is started, so the job number in the reply is a constant.
    ctx.out += "updating_db: 1\n";
    ctx.changed |= IDLE_UPDATE;
}

std::optional<Picture> picture_for(Context& ctx, const std::string& uri)
{
    std::vector<const Song*> songs;
    if (!songs_under(ctx.library, uri, songs) || songs.empty()) throw CommandError{ACK_NO_EXIST, "No such file"};
    // The first song found decides the album, so a folder holding several albums gets the picture
    // of one.
    return album_picture(ctx.link.requests(), songs[0]->album);
}

void albumart(Context& ctx, const Args& args)
{
    size_t offset = parse_uint(args[1]);
    std::optional<Picture> p = picture_for(ctx, args[0]);
    if (!p) throw CommandError{ACK_NO_EXIST, "No file exists"};
    write_picture(ctx.out, *p, offset, ctx.session.binary_limit, false);
}

// Without a picture readpicture answers with nothing, as MPD does.
void readpicture(Context& ctx, const Args& args)
{
    size_t offset = parse_uint(args[1]);
    if (std::optional<Picture> p = picture_for(ctx, args[0]))
        write_picture(ctx.out, *p, offset, ctx.session.binary_limit, true);
}

}  // namespace

void add_database_commands(std::vector<Command>& t)
{
    // The handlers index args without checking its size, relying on the minimum counts given here;
    // lowering one means adding a check in its handler.
    t.insert(t.end(), {
        {"lsinfo", 0, 1, lsinfo},
        {"listall", 0, 1, listall},
        {"listallinfo", 0, 1, listallinfo},
        {"listfiles", 0, 1, listfiles},
        {"list", 1, -1, list},
        {"find", 1, -1, find},
        {"search", 1, -1, search},
        {"findadd", 1, -1, findadd},
        {"searchadd", 1, -1, searchadd},
        {"count", 1, -1, count},
        {"update", 0, 1, update},
        {"rescan", 0, 1, update},
        {"albumart", 2, 2, albumart},
        {"readpicture", 2, 2, readpicture},
    });
}
