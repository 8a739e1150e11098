#include "client/text_files.h"

#include <cstdio>

#include "playlists/entry_line.h"

bool read_text_file(Connection& c, const std::string& path, std::vector<std::string>& lines,
                    int timeout_ms)
{
    auto reply = new_message();
    lines.clear();
    for (;;) {
        if (request(c, HISTORY, 0, 0, path.c_str(), *reply, timeout_ms) != Answer::received)
            return false;
        if (reply->p2 == 0) return true;
        lines.emplace_back(reply->text, reply->length);
    }
}

namespace {

// A column of the entry line, its padding taken off.
std::string column(const std::string& line, size_t from, size_t width)
{
    if (from >= line.size()) return "";
    std::string s = line.substr(from, width);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

bool parse_entry_line(const std::string& line, EntryLine& entry)
{
    // The numbers as the server reads them, so that a client refuses what
    // the server refuses.
    if (!::parse_entry_line(line.c_str(), entry.stamp, entry.album, entry.track)) return false;
    // The texts stand in fixed columns after "AAAA/TT ": artist 28, " - ",
    // title 29, " [duration]".  A longer stamp moves them all along.
    size_t artist_at = line.find('/') + 4;
    entry.artist = column(line, artist_at, 28);
    entry.title = column(line, artist_at + 31, 29);
    size_t open = line.find('[', artist_at + 60);
    size_t close = open == std::string::npos ? open : line.find(']', open);
    entry.duration = close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
    return true;
}
