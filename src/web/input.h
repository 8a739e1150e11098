// Checks on what a request brings, before anything is sent to the server:
// a body that is a JSON object, integers within their range, playlist names
// that are plain file names.  Each failure is a reason for a 400 answer.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

using nlohmann::json;

// The body as a JSON object; an empty body is an empty object.
std::optional<json> parse_body(const std::string& body, std::string& reason);

// The integer field key of j within lo..hi.  A field that is absent is a
// failure when required, and leaves out unchanged otherwise.
bool int_field(const json& j, const char* key, long lo, long hi, long& out,
               std::string& reason, bool required = true);

// A number given in a URL (a path part or a query value).
bool int_text(const std::string& text, const char* what, long lo, long hi, long& out,
              std::string& reason);

// A playlist name the server keeps as a file of its own: 1..79 characters,
// no '/', no control characters, not beginning with '.', not the queue.
bool playlist_name(const json& j, const char* key, std::string& out, std::string& reason);
bool valid_playlist_name(const std::string& name, std::string& reason);

// Album numbers a user may name: the catalogue and the temporary albums.
constexpr long album_min = 1, album_max = 9019;
bool valid_album(long n);
