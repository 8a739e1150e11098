/*
 * Checks request input one piece at a time. The return value tells whether a check passed, and
 * reason is written only when one that takes it fails. A body goes through parse_body() first, and
 * int_field() and playlist_name() then read single fields of the resulting object; int_text() does
 * the same work for numbers in a URL.
 */
#include "web/input.h"

#include <cerrno>
#include <cstdlib>

std::optional<json> parse_body(const std::string& body, std::string& reason)
{
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
    // The false argument makes bad JSON come back as a discarded value instead of an exception.
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) {
        reason = "the body is not valid JSON";
        return std::nullopt;
    }
    if (!j.is_object()) {
        reason = "the body must be a JSON object";
        return std::nullopt;
    }
    return j;
}

// The range album_min..album_max has a gap that a plain range check lets through: 5000 lies within
// 1..9019 but is refused here.
bool valid_album(long n) { return (n >= 1 && n <= 3000) || (n >= 9000 && n <= 9019); }

bool int_field(const json& j, const char* key, long lo, long hi, long& out,
               std::string& reason, bool required)
{
    auto it = j.find(key);
    // A null counts as absent. An optional field then succeeds without touching out, so the caller
    // must set its default first.
    if (it == j.end() || it->is_null()) {
        if (!required) return true;
        reason = std::string("\"") + key + "\" is missing";
        return false;
    }
    // The parser's type decides: 3 passes, while 3.0 and "3" do not.
    if (!it->is_number_integer()) {
        reason = std::string("\"") + key + "\" must be a whole number";
        return false;
    }
    long v;
    // The parser keeps non-negative integers as unsigned. Comparing before the cast stops
    // 18446744073709551615 from turning into -1; this relies on hi not being negative.
    if (it->is_number_unsigned()) {
        auto u = it->get<uint64_t>();
        if (u > static_cast<uint64_t>(hi)) {
            reason = std::string("\"") + key + "\" must be between " + std::to_string(lo) +
                     " and " + std::to_string(hi);
            return false;
        }
        v = static_cast<long>(u);
    } else {
        v = it->get<long>();
    }
    if (v < lo || v > hi) {
        reason = std::string("\"") + key + "\" must be between " + std::to_string(lo) +
                 " and " + std::to_string(hi);
        return false;
    }
    out = v;
    return true;
}

bool int_text(const std::string& text, const char* what, long lo, long hi, long& out,
              std::string& reason)
{
    // Nine digits fit even a 32-bit long, so strtol cannot overflow. Signs, spaces and empty text
    // are refused.
    bool digits = !text.empty() && text.size() <= 9 &&
                  text.find_first_not_of("0123456789") == std::string::npos;
    long v = digits ? strtol(text.c_str(), nullptr, 10) : -1;
    if (!digits || v < lo || v > hi) {
        reason = std::string(what) + " must be a whole number between " + std::to_string(lo) +
                 " and " + std::to_string(hi);
        return false;
    }
    out = v;
    return true;
}

bool valid_playlist_name(const std::string& name, std::string& reason)
{
    if (name.empty() || name.size() > 79) {
        reason = "a playlist name has 1 to 79 characters";
        return false;
    }
    // Unsigned, because as signed chars the bytes of UTF-8 letters would be negative and count as
    // control characters.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/') {
            reason = "a playlist name holds no '/' and no control characters";
            return false;
        }
    if (name[0] == '.') {
        reason = "a playlist name does not begin with '.'";
        return false;
    }
    if (name == "current.lst") {
        reason = "current.lst is the queue, not a playlist";
        return false;
    }
    return true;
}

bool playlist_name(const json& j, const char* key, std::string& out, std::string& reason)
{
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) {
        reason = std::string("\"") + key + "\" must be a playlist name";
        return false;
    }
    // out is filled before the name is checked, so it may be used only when the result is true.
    out = it->get<std::string>();
    return valid_playlist_name(out, reason);
}
