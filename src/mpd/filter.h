// The song filters of find, search, list, count and their kin: the filter
// expressions ("(Artist == 'x')", "(!...)", "(... AND ...)", base, and
// the operators ==, !=, contains, starts_with, =~, !~) and the older
// pairs of tag and value.  A search folds case and, in the older form,
// matches substrings; a find matches exactly.
#pragma once

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "mpd/library.h"

// The tags a song carries, as tagtypes names them; Genre, Date and Disc
// are never known (the catalogue has no such fields) and read as absent.
enum class Tag { artist, album, album_artist, title, track, genre, date, disc, file, any, other, none };
struct TagName {
    const char* name;
    Tag tag;
};
constexpr TagName song_tags[] = {{"Artist", Tag::artist}, {"Album", Tag::album},
                                 {"AlbumArtist", Tag::album_artist}, {"Title", Tag::title},
                                 {"Track", Tag::track}, {"Genre", Tag::genre},
                                 {"Date", Tag::date}, {"Disc", Tag::disc}};
// The tag of a name in any letter case, "file" and "any" included; other
// for MPD's tags that Mevra never has (Composer, Name, ...); none when the
// name is no tag at all.
Tag tag_of(const std::string& name);
const char* tag_name(Tag tag);
// The song's value of a tag; false when the song has none.
bool tag_value(const Song& s, Tag tag, std::string& value);

class Filter {
public:
    Filter();
    ~Filter();
    Filter(Filter&&) noexcept;
    Filter& operator=(Filter&&) noexcept;

    // Takes the filter from args[at...] up to the first word in stop (or
    // the end): expressions, or pairs of tag and value.  fold: the search
    // kind.  False with the reason in error.
    bool parse(const std::vector<std::string>& args, size_t& at, bool fold, std::string& error,
               const std::vector<std::string>& stop = {"sort", "window", "group", "position"});
    bool empty() const;
    bool matches(const Song& s) const;

    struct Node;

private:
    std::vector<std::unique_ptr<Node>> all_;  // every one must match
};
