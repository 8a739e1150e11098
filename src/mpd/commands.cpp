/*
 * Runs the text commands of MPD clients against the Mevra server. run_command() splits a line into
 * words, looks the first one up in the sorted table, checks the argument count and calls the
 * handler, which appends its reply to ctx.out. Handlers report trouble by throwing CommandError,
 * which run_command() turns into an ACK line. The other functions are what handlers build on:
 * argument parsers, reply writers, and queue edits that send requests over the link's connection
 * and then settle the gateway's state.
 */
#include "mpd/commands.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <cstdio>

#include "client/request.h"
#include "mpd/filter.h"
#include "mpd/words.h"

const std::vector<Command>& command_table()
{
    static const std::vector<Command> table = [] {
        std::vector<Command> t;
        add_status_commands(t);
        add_playback_commands(t);
        add_queue_commands(t);
        add_database_commands(t);
        add_playlist_commands(t);
        // Sorted by the byte order of std::string, the same order find_command() searches by; its
        // binary search would miss commands in an unsorted table.
        std::sort(t.begin(), t.end(),
                  [](const Command& a, const Command& b) { return std::string(a.name) < b.name; });
        return t;
    }();
    return table;
}

const Command* find_command(const std::string& name)
{
    const auto& t = command_table();
    auto it = std::lower_bound(t.begin(), t.end(), name,
                               [](const Command& c, const std::string& n) { return c.name < n; });
    // The search stops at the first name not less than the one asked for, which may be a
    // different, later name, so equality is tested too.
    return it != t.end() && it->name == name ? &*it : nullptr;
}

namespace {

void write_ack(std::string& out, int code, int index, const std::string& command, const std::string& message)
{
    out += "ACK [" + std::to_string(code) + "@" + std::to_string(index) + "] {" + command + "} " +
           reply_text(message) + "\n";
}

}  // namespace

Outcome run_command(Context& ctx, const std::string& line, int list_index)
{
    std::vector<std::string> words;
    std::string error;
    if (!split_words(line, words, error)) {
        // The words cannot be relied on after a failed split, so the name is cut from the raw line
        // up to the first blank, and shown if it is a known command.
        std::string first = line.substr(0, line.find_first_of(" \t"));
        write_ack(ctx.out, ACK_ARG, list_index, find_command(first) ? first : "", error);
        return Outcome::failed;
    }
    if (words.empty()) {
        write_ack(ctx.out, ACK_UNKNOWN, list_index, "", "No command given");
        return Outcome::failed;
    }
    const std::string& name = words[0];
    const Command* c = find_command(name);
    if (!c) {
        // Told once per name: what clients ask for that the gateway lacks.
        static std::set<std::string> told;
        // The size test comes first, so the set stops growing at 100 names and later unknown names
        // go unlogged.
        if (told.size() < 100 && told.insert(name).second)
            fprintf(stderr, "mevra-mpd: a client asked for the unknown command \"%s\"\n", reply_text(name).c_str());
        write_ack(ctx.out, ACK_UNKNOWN, list_index, "", "unknown command \"" + name + "\"");
        return Outcome::failed;
    }
    int n = static_cast<int>(words.size()) - 1;
    // A fixed count gets one message for both directions; the tests below serve commands with a
    // range. A negative max_args means there is no upper limit.
    if (c->min_args == c->max_args && n != c->min_args) {
        write_ack(ctx.out, ACK_ARG, list_index, name, "wrong number of arguments for \"" + name + "\"");
        return Outcome::failed;
    }
    if (n < c->min_args) {
        write_ack(ctx.out, ACK_ARG, list_index, name, "too few arguments for \"" + name + "\"");
        return Outcome::failed;
    }
    if (c->max_args >= 0 && n > c->max_args) {
        write_ack(ctx.out, ACK_ARG, list_index, name, "too many arguments for \"" + name + "\"");
        return Outcome::failed;
    }
    // Handled here, after the argument check, without calling the table's handler.
    if (name == "close") return Outcome::close;
    // A failed command leaves nothing of its reply but the error.
    size_t mark = ctx.out.size();
    try {
        Args args(words.begin() + 1, words.end());
        c->run(ctx, args);
    } catch (const CommandError& ack) {
        // Cuts back to the mark instead of clearing, because text that was in ctx.out before this
        // command must stay.
        ctx.out.resize(mark);
        write_ack(ctx.out, ack.code, list_index, name, ack.message);
        return Outcome::failed;
    }
    return Outcome::ok;
}

int parse_int(const std::string& s)
{
    char* end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "12a" leaves end at "a" and is
    // rejected. An empty text leaves end at the terminator and needs its own test.
    if (s.empty() || *end != '\0') throw CommandError{ACK_ARG, "Integer expected: " + s};
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) throw CommandError{ACK_ARG, "Number too large: " + s};
    return static_cast<int>(v);
}

unsigned parse_uint(const std::string& s)
{
    int v = parse_int(s);
    if (v < 0) throw CommandError{ACK_ARG, "Number is negative: " + s};
    return static_cast<unsigned>(v);
}

// Ranges exclude their end: "4" gives 4 to 5, "2:5" covers 2, 3 and 4, and "2:" runs to limit. An
// open range that starts past limit comes out empty instead of failing. The limit is not applied
// to the other forms, so callers compare those with their own size.
void parse_range(const std::string& s, size_t& start, size_t& end, size_t limit)
{
    size_t colon = s.find(':');
    if (colon == std::string::npos) {
        start = parse_uint(s);
        end = start + 1;
    } else {
        start = parse_uint(s.substr(0, colon));
        std::string e = s.substr(colon + 1);
        end = e.empty() ? std::max(limit, start) : parse_uint(e);
        if (end < start) throw CommandError{ACK_ARG, "Malformed range"};
    }
}

bool parse_bool(const std::string& s)
{
    if (s == "0") return false;
    if (s == "1") return true;
    throw CommandError{ACK_ARG, "Boolean (0/1) expected: " + s};
}

Connection& server_of(Context& ctx)
{
    Connection* c = ctx.link.requests();
    if (!c) throw CommandError{ACK_SYSTEM, "not connected to the Mevra server at " + ctx.link.address()};
    return *c;
}

void settle(Context& ctx)
{
    if (!ctx.link.settle(ctx.changed)) throw CommandError{ACK_SYSTEM, "the Mevra server did not answer"};
}

std::string iso_time(int64_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    tm utc{};
    gmtime_r(&t, &utc);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buf;
}

void write_song(std::string& out, const Song& s, unsigned tags, int64_t modified)
{
    out += "file: " + s.file + "\n";
    out += "Last-Modified: " + iso_time(modified) + "\n";
    auto tag = [&](Tag t, const std::string& v) {
        // Bit i of the mask belongs to song_tags[i], so the order of that array and the masks held
        // by sessions must agree. Empty values are left out.
        for (size_t i = 0; i < std::size(song_tags); ++i)
            if (song_tags[i].tag == t && (tags & (1u << i)) && !v.empty())
                out += std::string(song_tags[i].name) + ": " + v + "\n";
    };
    tag(Tag::artist, s.artist);
    tag(Tag::album_artist, s.album_artist);
    tag(Tag::album, s.album_title);
    tag(Tag::title, s.title);
    tag(Tag::track, std::to_string(s.track));
    out += "Time: " + std::to_string(s.seconds) + "\n";
    out += "duration: " + std::to_string(s.seconds) + ".000\n";
}

void write_queue_entry(Context& ctx, size_t position)
{
    // The position is used as an index without a test, so it must lie inside the queue.
    ListEntry e = ctx.library.queue()[position];
    const Song* s = ctx.library.song(e);
    if (s) {
        write_song(ctx.out, *s, ctx.session.tags, ctx.library.updated());
    } else {
        // A track of an album the gateway does not hold (yet).
        char name[48];
        snprintf(name, sizeof name, "Album %04d/%02d.wav", e.album, e.track);
        ctx.out += std::string("file: ") + name + "\n";
    }
    ctx.out += "Pos: " + std::to_string(position) + "\nId: " + std::to_string(song_id(e)) + "\n";
}

bool songs_under(const Library& library, std::string uri, std::vector<const Song*>& songs)
{
    while (!uri.empty() && uri.back() == '/') uri.pop_back();
    while (!uri.empty() && uri.front() == '/') uri.erase(0, 1);
    // An empty path means the whole library; otherwise a file, an album directory and an artist
    // directory are tried in that order. Songs are appended as pointers into the library, and the
    // result is false when nothing matches.
    if (uri.empty()) {
        library.for_each_song([&](const Song& s) { songs.push_back(&s); });
        return true;
    }
    if (const Song* s = library.find_file(uri)) {
        songs.push_back(s);
        return true;
    }
    if (const LibraryAlbum* a = library.find_dir(uri)) {
        for (const Song& s : a->songs) songs.push_back(&s);
        return true;
    }
    auto artist = library.artist_dirs().find(uri);
    if (artist == library.artist_dirs().end()) return false;
    for (const std::string& album : artist->second)
        if (const LibraryAlbum* a = library.find_dir(uri + "/" + album))
            for (const Song& s : a->songs) songs.push_back(&s);
    return true;
}

namespace {

// How many edits are in flight at most: each answer is some 30 bytes, and
// the server must not wait long on a full socket.
constexpr size_t edit_window = 64;

enum class EditOutcome { done, refused, failed };

// What the playlist handler's answer to one edit means.
EditOutcome classify(const Message& reply, int code, int track)
{
    if (is_no_change(reply)) return code == PLIST_KEEP ? EditOutcome::done : EditOutcome::refused;
    if (reply.p2 == FAILED) return EditOutcome::done;  // an add of a track that was there
    bool keeps_track = code == PLIST_ADD || code == PLIST_DELETE;
    // With p2 at 0, p3 must echo the track for an add or a delete, and be 0 for other codes. An
    // add of track 3 answered with p3 of 3 is done; a different p3 means it failed.
    if (reply.p2 == 0 && reply.p3 != (keeps_track ? track : 0)) return EditOutcome::failed;
    return EditOutcome::done;
}

}  // namespace

// Sends edits ahead of their answers and matches the two by order alone, so tracks[answered] is
// the edit that the next answer belongs to. With 200 tracks, 64 go out at once, and then each
// answer makes room for one more.
EditCount edit_tracks(Context& ctx, int code, const std::string& playlist,
                      const std::vector<ListEntry>& tracks)
{
    Connection& c = server_of(ctx);
    EditCount count;
    auto reply = new_message();
    size_t sent = 0, answered = 0;
    while (answered < tracks.size()) {
        while (sent < tracks.size() && sent - answered < edit_window) {
            if (!c.send(code, 0, tracks[sent].album, tracks[sent].track, playlist.c_str())) {
                ctx.link.failed();
                throw CommandError{ACK_SYSTEM, "lost the Mevra server"};
            }
            ++sent;
        }
        if (await_code(c, static_cast<uint64_t>(code), *reply, default_answer_ms) != Answer::received) {
            // Answers to edits already sent may still arrive and would be taken for those of later
            // requests, so the link is marked as failed before the throw.
            ctx.link.failed();
            throw CommandError{ACK_SYSTEM, "the Mevra server did not answer"};
        }
        ctx.link.pump_events(ctx.changed);
        switch (classify(*reply, code, tracks[answered].track)) {
        case EditOutcome::done: ++count.done; break;
        case EditOutcome::refused: ++count.refused; break;
        case EditOutcome::failed: ++count.failed; break;
        }
        ++answered;
    }
    return count;
}

void queue_songs(Context& ctx, const std::vector<const Song*>& songs)
{
    std::vector<ListEntry> wanted;
    const auto& queue = ctx.library.queue();
    for (const Song* s : songs) {
        ListEntry e{s->album, s->track};
        // Leaves out tracks that are queued already and repeats within the request, so neither
        // counts towards the limit below.
        if (std::find(queue.begin(), queue.end(), e) == queue.end() &&
            std::find(wanted.begin(), wanted.end(), e) == wanted.end())
            wanted.push_back(e);
    }
    // Checked before the first request, so a request that is too large adds nothing instead of a
    // part.
    if (queue.size() + wanted.size() > MAX_QUEUE) throw CommandError{ACK_PLAYLIST_MAX, "Playlist is too large"};
    EditCount r = edit_tracks(ctx, PLIST_ADD, QUEUE_NAME, wanted);
    // Settles before the counts are judged, because some tracks may have been added even when
    // others failed.
    settle(ctx);
    if (r.failed) throw CommandError{ACK_SYSTEM, "the server could not write the queue"};
    if (r.refused) throw CommandError{ACK_PLAYLIST_LOAD, "the server refused to queue a track"};
}
