/*
 * Turns "KEY = value" text into a CastSettings and stops at the first error. read_settings loads
 * the file and passes its text to parse_settings, which changes just the fields whose keys it
 * meets, so the caller's defaults stand for the rest. Checks that involve several keys wait until
 * the last line is read, which makes the order of the lines irrelevant to them.
 */
#include "cast/settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>

namespace {

// The carriage return counts as white space, so files with CRLF line ends read the same. A blank
// string gives an empty one.
std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

bool parse_int(const std::string& text, int low, int high, int& out)
{
    // Digits alone pass, so a sign or an inner space is refused. Nine digits are at most
    // 999999999, which fits an int and keeps stoi from throwing.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int v = std::stoi(text);
    if (v < low || v > high) return false;
    out = v;
    return true;
}

bool read_first_line(const std::string& path, std::string& out, std::string& error)
{
    std::ifstream f(path);
    if (!f) {
        error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    // Lines after the first are ignored, and a password cannot begin or end with white space, as
    // trim removes it.
    std::getline(f, out);
    out = trim(out);
    if (out.empty()) {
        error = path + " holds no password";
        return false;
    }
    return true;
}

}  // namespace

bool parse_host_port(const std::string& text, HostPort& out)
{
    size_t colon = text.rfind(':');
    std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    int p = 0;
    if (host.empty() || !parse_int(port, 1, 65535, p)) return false;
    out = {host, p};
    return true;
}

bool parse_settings(const std::string& text, CastSettings& out, std::string& error, SettingsFor use)
{
    std::istringstream in(text);
    std::string line;
    int number = 0;
    std::string password_file;
    while (std::getline(in, line)) {
        ++number;
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        // The first equals sign splits the line, so a value may contain more of them. Without one,
        // key is the whole line, which the error then quotes.
        std::string key = trim(line.substr(0, eq)), value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
        auto bad = [&](const char* what) {
            error = "line " + std::to_string(number) + ": " + key + " " + what;
            return false;
        };
        if (eq == std::string::npos || key.empty()) return bad("is not KEY = value");
        // Keys match in either case. A key given twice keeps its last value.
        auto is = [&](const char* name) { return strcasecmp(key.c_str(), name) == 0; };
        if (is("SERVER")) {
            if (!parse_host_port(value, out.server)) return bad("takes HOST:PORT");
        } else if (is("SNAPCAST_TCP")) {
            if (!parse_host_port(value, out.snapcast_tcp)) return bad("takes HOST:PORT");
        } else if (is("SNAPCAST_PIPE")) {
            out.snapcast_pipe = value;
        } else if (is("SNAPCAST_ART_URL")) {
            out.art_url = value;
        } else if (is("ICECAST")) {
            if (!parse_host_port(value, out.icecast)) return bad("takes HOST:PORT");
        } else if (is("ICECAST_MOUNT")) {
            if (value.empty() || value[0] != '/') return bad("takes a path such as /mevra.opus");
            out.icecast_mount = value;
        } else if (is("ICECAST_USER")) {
            out.icecast_user = value;
        } else if (is("ICECAST_PASSWORD")) {
            out.icecast_password = value;
        } else if (is("ICECAST_PASSWORD_FILE")) {
            // Only the path is noted here; the file is opened after the loop, and not at all for
            // the control script.
            password_file = value;
        } else if (is("ICECAST_NAME")) {
            out.icecast_name = value;
        } else if (is("ICECAST_BITRATE")) {
            if (!parse_int(value, 6, 510, out.icecast_bitrate_kbps)) return bad("takes kbit/s from 6 to 510");
        } else if (is("MAX_BEHIND_MS")) {
            if (!parse_int(value, 200, 60000, out.max_behind_ms)) return bad("takes 200 to 60000");
        } else {
            return bad("is not a setting");
        }
    }
    if (out.snapcast_tcp.set() && !out.snapcast_pipe.empty()) {
        error = "SNAPCAST_TCP and SNAPCAST_PIPE: one Snapcast source, not both";
        return false;
    }
    if (use == SettingsFor::snapcast_control) return true;
    // The file's password replaces one given by ICECAST_PASSWORD, whichever line came first.
    if (!password_file.empty() && !read_first_line(password_file, out.icecast_password, error)) return false;
    if (out.icecast.set() && out.icecast_password.empty()) {
        error = "ICECAST needs ICECAST_PASSWORD or ICECAST_PASSWORD_FILE";
        return false;
    }
    return true;
}

bool read_settings(const std::string& path, CastSettings& out, std::string& error, SettingsFor use)
{
    std::ifstream f(path);
    if (!f) {
        error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    std::stringstream text;
    text << f.rdbuf();
    if (!parse_settings(text.str(), out, error, use)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

std::string default_settings_path()
{
    const char* env = getenv("MEVRA_CAST_CONFIG");
    // A variable that is set but empty counts as not set.
    return env && *env ? env : "/etc/mevra/cast.cfg";
}
