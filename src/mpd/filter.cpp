/*
 * Turns the search words of a command into a tree of conditions and tests songs against it.
 * Filter::parse takes two forms, plain pairs of tag and value and expressions in parentheses, and
 * appends one node for each to all_; a song passes when every node holds. Expressions are read by
 * a recursive parser that builds the same nodes as the pairs do. When case is to be ignored, the
 * wanted value is folded once while parsing and then compared with folded text kept with the song,
 * so parsing and matching must fold alike.
 */
#include "mpd/filter.h"

#include <algorithm>
#include <strings.h>

#include "mpd/words.h"

// Names are compared without regard to case. Tag::other marks a known name for which songs hold no
// value, and Tag::none an unknown one, which the parsers here turn into an error.
Tag tag_of(const std::string& name)
{
    for (const TagName& t : song_tags)
        if (strcasecmp(name.c_str(), t.name) == 0) return t.tag;
    if (strcasecmp(name.c_str(), "file") == 0) return Tag::file;
    if (strcasecmp(name.c_str(), "any") == 0) return Tag::any;
    static const char* const absent[] = {
        "ArtistSort", "AlbumSort", "AlbumArtistSort", "TitleSort", "Name", "Mood", "OriginalDate",
        "Composer", "ComposerSort", "Performer", "Conductor", "Work", "Ensemble", "Movement",
        "MovementNumber", "Location", "Grouping", "Comment", "Label", "MUSICBRAINZ_ARTISTID",
        "MUSICBRAINZ_ALBUMID", "MUSICBRAINZ_ALBUMARTISTID", "MUSICBRAINZ_TRACKID",
        "MUSICBRAINZ_RELEASETRACKID", "MUSICBRAINZ_WORKID"};
    for (const char* a : absent)
        if (strcasecmp(name.c_str(), a) == 0) return Tag::other;
    return Tag::none;
}

const char* tag_name(Tag tag)
{
    for (const TagName& t : song_tags)
        if (t.tag == tag) return t.name;
    // A tag without a name gives an empty string, never null.
    return tag == Tag::file ? "file" : "";
}

// Returns false and leaves value untouched for a tag that has no case here. The track is plain
// decimal text, so track 7 compares as 7, not 07.
bool tag_value(const Song& s, Tag tag, std::string& value)
{
    switch (tag) {
    case Tag::artist: value = s.artist; return true;
    case Tag::album: value = s.album_title; return true;
    case Tag::album_artist: value = s.album_artist; return true;
    case Tag::title: value = s.title; return true;
    case Tag::track: value = std::to_string(s.track); return true;
    case Tag::file: value = s.file; return true;
    default: return false;
    }
}

namespace {

enum class Op { equal, not_equal, contains, starts_with, match, not_match };

// The folded form of a tag's value, kept with the song.
const std::string* folded_value(const Song& s, Tag tag)
{
    switch (tag) {
    case Tag::artist: return &s.folded_artist;
    case Tag::album: return &s.folded_album;
    case Tag::album_artist: return &s.folded_album_artist;
    case Tag::title: return &s.folded_title;
    case Tag::file: return &s.folded_file;
    // No folded copy is kept for these, the track among them; one_value then folds the plain value
    // itself.
    default: return nullptr;
    }
}

}  // namespace

// One struct serves all kinds. compare uses tag, op, fold, value and, for the two regex operators,
// re; base uses value alone; negate has exactly one child; all has any number, and with none it
// matches every song.
struct Filter::Node {
    enum Kind { compare, negate, all, base } kind = compare;
    Tag tag = Tag::none;
    Op op = Op::equal;
    bool fold = false;
    std::string value;  // folded when fold
    std::regex re;
    std::vector<std::unique_ptr<Node>> children;

    bool one_value(const Song& s, Tag t) const
    {
        std::string own;
        const std::string* v = fold ? folded_value(s, t) : nullptr;
        if (!v) {
            // A missing tag acts as an empty value for equality: Composer == '' holds for every
            // song, and so does Composer != 'x'. A negated regex holds as well, while contains,
            // starts_with and a plain regex fail.
            if (!tag_value(s, t, own))
                return op == Op::equal ? value.empty() : op == Op::not_equal ? !value.empty() : op == Op::not_match;
            if (fold) own = fold_case(own);
            v = &own;
        }
        switch (op) {
        case Op::equal: return *v == value;
        case Op::not_equal: return *v != value;
        case Op::contains: return v->find(value) != std::string::npos;
        // A value longer than the song's text just compares unequal; no length test is needed.
        case Op::starts_with: return v->compare(0, value.size(), value) == 0;
        // The pattern may match anywhere in the text; to cover all of it, it has to be anchored
        // with ^ and $.
        case Op::match: return std::regex_search(*v, re);
        case Op::not_match: return !std::regex_search(*v, re);
        }
        return false;
    }

    bool matches(const Song& s) const
    {
        switch (kind) {
        // The parser hands out a negate node only after its child was parsed, so children[0]
        // exists.
        case negate: return !children[0]->matches(s);
        case all:
            for (const auto& c : children)
                if (!c->matches(s)) return false;
            return true;
        case base:
            // The slash after the prefix keeps base rock from matching rock2/a.wav, while
            // rock/a.wav passes. The size is tested first, so the index stays inside the path. An
            // empty base matches everything.
            return value.empty() || (s.file.size() > value.size() && s.file[value.size()] == '/' &&
                                     s.file.compare(0, value.size(), value) == 0);
        case compare:
            if (tag != Tag::any) return one_value(s, tag);
            // Negative operators hold for "any" when no tag has the value.
            if (op == Op::not_equal || op == Op::not_match) {
                for (Tag t : {Tag::artist, Tag::album_artist, Tag::album, Tag::title})
                    if (!one_value(s, t)) return false;
                return true;
            }
            // For the positive operators one of the four tags is enough. Track and file are not
            // part of any.
            for (Tag t : {Tag::artist, Tag::album_artist, Tag::album, Tag::title})
                if (one_value(s, t)) return true;
            return false;
        }
        return false;
    }
};

namespace {

using Node = Filter::Node;

// A recursive descent parser with at_ as its single cursor. A null node always goes with a message
// in error_, and callers pass the null upwards without adding to it. An object is good for one
// parse, since the cursor and the error are not reset.
class ExpressionParser {
public:
    ExpressionParser(const std::string& s, bool fold) : s_(s), fold_(fold) {}

    std::unique_ptr<Node> parse(std::string& error)
    {
        auto n = expression();
        skip();
        // An expression that ended early, such as one with text after its last parenthesis, is
        // refused rather than cut short.
        if (n && at_ < s_.size()) fail("Unparsed garbage after expression");
        if (!error_.empty()) {
            error = error_;
            return nullptr;
        }
        return n;
    }

private:
    void skip()
    {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t')) ++at_;
    }
    std::unique_ptr<Node> fail(const char* why)
    {
        // The first message wins, as it lies closest to the cause.
        if (error_.empty()) error_ = why;
        return nullptr;
    }
    bool take(char c)
    {
        skip();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Reads up to a blank, a closing parenthesis or a quote, so an operator may touch the quoted
    // value after it: =="x" gives ==. The result may be empty.
    std::string word()
    {
        skip();
        size_t b = at_;
        while (at_ < s_.size() && s_[at_] != ' ' && s_[at_] != '\t' && s_[at_] != ')' &&
               s_[at_] != '\'' && s_[at_] != '"')
            ++at_;
        return s_.substr(b, at_ - b);
    }
    bool quoted(std::string& out)
    {
        skip();
        if (at_ >= s_.size() || (s_[at_] != '\'' && s_[at_] != '"')) return false;
        char q = s_[at_++];
        out.clear();
        while (at_ < s_.size() && s_[at_] != q) {
            // A backslash takes the next character literally, so a quote can stand inside the
            // value: 'a\'b' gives a'b. Reaching the end without the closing quote returns false.
            if (s_[at_] == '\\' && at_ + 1 < s_.size()) ++at_;
            out += s_[at_++];
        }
        if (at_ >= s_.size()) return false;
        ++at_;
        return true;
    }

    // Reads one parenthesised term, its closing parenthesis included. The character after the
    // opening one chooses the kind: ! negates one inner term, another parenthesis starts a list
    // joined by AND, and anything else is a name.
    std::unique_ptr<Node> expression()
    {
        if (!take('(')) return fail("'(' expected");
        skip();
        auto n = std::make_unique<Node>();
        if (take('!')) {
            n->kind = Node::negate;
            auto inner = expression();
            if (!inner) return nullptr;
            n->children.push_back(std::move(inner));
        } else if (at_ < s_.size() && s_[at_] == '(') {
            n->kind = Node::all;
            for (;;) {
                auto inner = expression();
                if (!inner) return nullptr;
                n->children.push_back(std::move(inner));
                skip();
                // AND must be in capitals. at_ never passes the end of the text, so compare cannot
                // throw, and a shorter rest just differs.
                if (s_.compare(at_, 3, "AND") != 0) break;
                at_ += 3;
            }
        } else {
            std::string name = word();
            if (strcasecmp(name.c_str(), "base") == 0) {
                // Trailing slashes are dropped below because matches looks for a slash right after
                // the value: with rock/ it would find the a of rock/a.wav there and fail. The base
                // is not folded, so case counts even in a search that ignores it.
                n->kind = Node::base;
                if (!quoted(n->value)) return fail("Quoted string expected");
                while (!n->value.empty() && n->value.back() == '/') n->value.pop_back();
            } else if (strcasecmp(name.c_str(), "modified-since") == 0 ||
                       strcasecmp(name.c_str(), "added-since") == 0) {
                // Every song is as old as the gateway's view of it: all match.
                n->kind = Node::all;
                // The time must be present and quoted, but its value is dropped; a node of kind
                // all without children matches every song.
                std::string ignored;
                if (!quoted(ignored)) return fail("Quoted string expected");
            } else {
                n->tag = tag_of(name);
                if (n->tag == Tag::none) {
                    error_ = "Unknown filter type: " + name;
                    return nullptr;
                }
                std::string op = word();
                if (op.empty()) {
                    skip();
                    // "=~" and "==" end at the quote that follows them.
                    size_t b = at_;
                    while (at_ < s_.size() && (s_[at_] == '=' || s_[at_] == '!' || s_[at_] == '~')) ++at_;
                    op = s_.substr(b, at_ - b);
                }
                static const struct { const char* name; Op op; } ops[] = {
                    {"==", Op::equal}, {"!=", Op::not_equal}, {"contains", Op::contains},
                    {"starts_with", Op::starts_with}, {"=~", Op::match}, {"!~", Op::not_match}};
                bool known = false;
                for (const auto& o : ops)
                    if (op == o.name) {
                        n->op = o.op;
                        known = true;
                    }
                if (!known) return fail("'==' or '!=' expected");
                if (!quoted(n->value)) return fail("Quoted string expected");
                n->fold = fold_;
                if (fold_) n->value = fold_case(n->value);
                if (n->op == Op::match || n->op == Op::not_match) {
                    // The pattern is compiled once here, not for each song. std::regex throws on a
                    // malformed one, which becomes an ordinary parse error.
                    try {
                        n->re = std::regex(n->value, fold_ ? std::regex::icase | std::regex::ECMAScript
                                                           : std::regex::ECMAScript);
                    } catch (const std::regex_error&) {
                        return fail("Invalid regular expression");
                    }
                }
            }
        }
        if (!take(')')) return fail("')' expected");
        return n;
    }

    // Held by reference, so the text must outlive the parser; Filter::parse uses it as a temporary
    // on one argument.
    const std::string& s_;
    bool fold_;
    size_t at_ = 0;
    std::string error_;
};

}  // namespace

// These are defined here because Node is complete only in this place, and destroying the nodes
// held by unique_ptr needs the complete type.
Filter::Filter() = default;
Filter::~Filter() = default;
Filter::Filter(Filter&&) noexcept = default;
Filter& Filter::operator=(Filter&&) noexcept = default;

bool Filter::empty() const { return all_.empty(); }

// Reads conditions from args[at] until the end or a stop word, and leaves at on the first argument
// not consumed. On failure at stays on the argument that failed, and conditions read before it
// remain in all_.
bool Filter::parse(const std::vector<std::string>& args, size_t& at, bool fold, std::string& error,
                   const std::vector<std::string>& stop)
{
    auto stops = [&](const std::string& w) {
        return std::any_of(stop.begin(), stop.end(),
                           [&](const std::string& s) { return strcasecmp(s.c_str(), w.c_str()) == 0; });
    };
    // Stop words are looked for just where a condition may begin, so a value that happens to equal
    // one is still read as a value.
    while (at < args.size() && !stops(args[at])) {
        const std::string& a = args[at];
        // An expression fills a single argument, while the older form takes two, which is why at
        // advances by 1 here and by 2 below.
        if (!a.empty() && a[0] == '(') {
            auto n = ExpressionParser(a, fold).parse(error);
            if (!n) return false;
            all_.push_back(std::move(n));
            ++at;
            continue;
        }
        if (at + 1 >= args.size()) {
            error = "Incorrect number of filter arguments";
            return false;
        }
        auto n = std::make_unique<Node>();
        if (strcasecmp(a.c_str(), "base") == 0) {
            n->kind = Node::base;
            n->value = args[at + 1];
            while (!n->value.empty() && n->value.back() == '/') n->value.pop_back();
        } else {
            n->tag = tag_of(a);
            if (n->tag == Tag::none) {
                error = "Unknown filter type";
                return false;
            }
            // The older search matches parts of values, the older find whole ones.
            n->op = fold ? Op::contains : Op::equal;
            n->fold = fold;
            n->value = fold ? fold_case(args[at + 1]) : args[at + 1];
        }
        all_.push_back(std::move(n));
        at += 2;
    }
    return true;
}

// All conditions must hold; a filter without any matches every song.
bool Filter::matches(const Song& s) const
{
    for (const auto& n : all_)
        if (!n->matches(s)) return false;
    return true;
}
