// Text from the CD databases as the server stores it and its clients get
// it: UTF-8.  Servers that answer below CDDB protocol level 6 send their
// entries as ISO-8859-1, and nothing in the answer says which it is, so a
// text that is not valid UTF-8 is taken as ISO-8859-1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8_detail {

// The length of the UTF-8 sequence at text[i], 0 when none is there: a
// stray continuation byte, an over-long form, a surrogate, or a value past
// U+10FFFF.
inline size_t sequence_at(std::string_view text, size_t i)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t n;
    unsigned lowest;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        lowest = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        lowest = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (i + n > text.size()) return 0;
    unsigned value = c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        value = value << 6 | (byte(i + k) & 0x3f);
    }
    if (value < lowest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
    return n;
}

}  // namespace utf8_detail

inline bool valid_utf8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8_detail::sequence_at(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The text itself when it is valid UTF-8, else its bytes read as
// ISO-8859-1 and written in UTF-8.
inline std::string as_utf8(std::string_view text)
{
    if (valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() * 2);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xc0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// The length of the longest start of text, at most max bytes, that does
// not end inside a character: a field cut there stays valid UTF-8.
inline size_t utf8_prefix(std::string_view text, size_t max)
{
    size_t end = 0;
    while (end < text.size()) {
        size_t n = utf8_detail::sequence_at(text, end);
        if (n == 0) n = 1;  // not UTF-8: cut it anywhere
        if (end + n > max) break;
        end += n;
    }
    return end;
}
