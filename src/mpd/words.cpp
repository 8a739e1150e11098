/*
 * Splits command lines into words, quotes words for sending, and prepares text for replies and
 * case-blind comparison. quote_word escapes exactly what split_words unescapes inside quotes.
 * reply_text relies on utf8_length to tell whole characters from stray bytes, while fold_case
 * looks only for the byte pairs it changes. The functions share no state.
 */
#include "mpd/words.h"

#include <cstdint>

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// Length of the UTF-8 sequence at s[i], or 0 when it is not a valid one.
size_t utf8_length(const std::string& s, size_t i)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    // The high bits of the lead byte give the length: 0xc3 >> 5 is 0x6, so 2 bytes. A continuation
    // byte such as 0xa9 fits no case and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
    if (n == 2 && c < 0xc2) return 0;  // over-long
    return n;
}

}  // namespace

bool split_words(const std::string& line, std::vector<std::string>& words, std::string& error)
{
    words.clear();
    size_t i = 0, n = line.size();
    for (;;) {
        while (i < n && blank(line[i])) ++i;
        if (i >= n) return true;
        std::string word;
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // The escaped character skips the quote test above, so "a\"b" yields a"b. A
                // backslash at the very end of the line stands for itself, and the word then
                // counts as unclosed.
                if (c == '\\' && i < n) c = line[i++];
                word += c;
            }
            if (!closed) {
                error = "Missing closing '\"'";
                return false;
            }
            if (i < n && !blank(line[i])) {
                error = "Space expected after closing '\"'";
                return false;
            }
        } else {
            while (i < n && !blank(line[i])) {
                char c = line[i++];
                // Without the cast, bytes from 0x80 up would be negative where char is signed and
                // be refused as control characters.
                if (c == '"' || c == '\'' || static_cast<unsigned char>(c) < 0x20) {
                    error = "Invalid unquoted character";
                    return false;
                }
                word += c;
            }
        }
        words.push_back(std::move(word));
    }
}

std::string quote_word(const std::string& word)
{
    std::string out = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string reply_text(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\r') {
            out += ' ';
            ++i;
            continue;
        }
        size_t n = utf8_length(text, i);
        if (n) {
            out.append(text, i, n);
            i += n;
        } else {
            // Only bytes from 0x80 up get here, as ASCII has length 1. They become two bytes: 0xe9
            // gives 0xc3 and 0xa9.
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
            ++i;
        }
    }
    return out;
}

std::string fold_case(const std::string& text)
{
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c + 32);
        } else if (c == 0xc3 && i + 1 < out.size()) {
            // U+00C0..U+00DE (but U+00D7) fold to U+00E0..U+00FE.
            unsigned char d = static_cast<unsigned char>(out[i + 1]);
            // The second byte moves by 0x20: c3 89 becomes c3 a9. The length stays the same.
            // U+00D7 is the multiplication sign, which has no lower case.
            if (d >= 0x80 && d <= 0x9e && d != 0x97) out[i + 1] = static_cast<char>(d + 0x20);
            ++i;
        }
    }
    return out;
}
