/*
 * Decides whether an HTTP request may go on, and as admin, guest or nobody. check() is the gate
 * and its order matters: first the Host name, then where the request came from, then the paths
 * open to everyone, and only then the PIN and the role. A PIN sent with a request to a guarded
 * path passes through login(), so it counts towards the same limit as a typed one. The wrong tries
 * per address live in failures_, which login() uses under mutex_; role_of() only compares the PIN
 * and counts nothing.
 */
#include "web/access.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <unistd.h>

#include "web/mirror.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* pin_header = "X-Mevra-Pin";
constexpr const char* pin_cookie_name = "mevra_pin";
constexpr int free_failures = 5;                 // wrong PINs before logins are held off
constexpr std::chrono::seconds longest_hold{300};
constexpr long cookie_seconds = 400L * 24 * 3600;

std::string lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "name", "name:port", "[v6]" or "[v6]:port" into the name and the port
// (0 when none is given); false for anything else.
bool split_host(const std::string& text, std::string& name, int& port)
{
    port = 0;
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        name = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        size_t colon = text.find(':');
        name = text.substr(0, colon);
        rest = colon == std::string::npos ? "" : text.substr(colon);
    }
    if (!rest.empty()) {
        // A colon and at most five digits, so stoi cannot overflow; "name:" with no digits is
        // refused.
        if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
        for (size_t i = 1; i < rest.size(); ++i)
            if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
        port = std::stoi(rest.substr(1));
    }
    // Host names ignore case and may end in a dot: "Radio.Local." becomes "radio.local", the form
    // names_ is kept in.
    name = lower(name);
    if (!name.empty() && name.back() == '.') name.pop_back();
    return !name.empty();
}

bool is_loopback(const std::string& addr)
{
    in_addr a4;
    // The address is in network byte order; after ntohl the top byte is the first number, and 127
    // there means loopback.
    if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    return addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

// Paths anyone may ask for: the page's own files, and what the page needs
// to ask for the PIN.
bool open_path(const httplib::Request& req)
{
    const std::string& p = req.path;
    if (p == "/api/access" || p == "/api/login" || p == "/api/logout") return true;
    // The prefix is "/listen" without a closing slash, so longer names that begin with it need a
    // role too.
    return p.rfind("/api/", 0) != 0 && p.rfind("/listen", 0) != 0;
}

// What a guest may do in party mode: look, listen, search and queue.
bool guest_path(const httplib::Request& req)
{
    if (req.method == "GET" || req.method == "HEAD") return true;
    return req.method == "POST" && req.path == "/api/queue/add";
}

bool changes_something(const httplib::Request& req)
{
    return req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
}

std::string cookie_value(const httplib::Request& req, const std::string& name)
{
    std::string all = req.get_header_value("Cookie");
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find(';', at);
        if (end == std::string::npos) end = all.size();
        std::string part = all.substr(at, end - at);
        size_t first = part.find_first_not_of(' ');
        if (first != std::string::npos) part = part.substr(first);
        // The "=" is part of the comparison, so a cookie whose name merely begins with this one
        // does not match.
        if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
        at = end + 1;
    }
    return "";
}

}  // namespace

// These characters need no quoting in a cookie: pin_cookie() writes the PIN as it is, and
// cookie_value() cuts at ';'. The reason is set only on failure.
bool valid_pin(const std::string& pin, std::string& reason)
{
    bool plain = std::all_of(pin.begin(), pin.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
    if (pin.size() < 4 || pin.size() > 64 || !plain) {
        reason = "a PIN has 4 to 64 letters, digits, '.', '-' or '_'";
        return false;
    }
    return true;
}

Access::Access(AccessOptions options) : options_(std::move(options))
{
    for (const auto& h : options_.hosts) names_.push_back(lower(h));
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname()
    // cuts it.
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) == 0 && *name) {
        names_.push_back(lower(name));
        names_.push_back(lower(std::string(name) + ".local"));
    }
}

// Expects host in lower case, as split_host() leaves it. An IPv4 client on an IPv6 socket shows up
// as "::ffff:" plus the IPv4 address, so that prefix goes before the comparison.
bool Access::host_is_ours(const std::string& host, const std::string& local_addr) const
{
    std::string local = lower(local_addr);
    if (local.rfind("::ffff:", 0) == 0) local = local.substr(7);
    if (host == local) return true;
    // "localhost" counts only on a connection that came in on a loopback address.
    if (host == "localhost" || host.ends_with(".localhost")) return is_loopback(local_addr);
    return std::find(names_.begin(), names_.end(), host) != names_.end();
}

bool Access::pin_matches(const std::string& given) const
{
    const std::string& pin = options_.pin;
    // The same time whatever the first wrong character.
    unsigned char diff = given.size() == pin.size() ? 0 : 1;
    // A shorter try is read as zeros past its end and a longer one only up to the PIN's length;
    // diff already holds the difference in length, so 12345 against 1234 still fails.
    for (size_t i = 0; i < pin.size(); ++i)
        diff |= static_cast<unsigned char>(pin[i] ^ (i < given.size() ? given[i] : 0));
    return diff == 0;
}

std::string Access::pin_given(const httplib::Request& req) const
{
    // The header wins whenever it is present, even empty; the cookie is then not looked at.
    return req.has_header(pin_header) ? req.get_header_value(pin_header) : cookie_value(req, pin_cookie_name);
}

Role Access::role_of(const httplib::Request& req) const
{
    if (options_.pin.empty()) return Role::admin;
    std::string given = pin_given(req);
    if (!given.empty() && pin_matches(given)) return Role::admin;
    // In party mode a wrong PIN still leaves a guest, not a refusal.
    return options_.party ? Role::guest : Role::none;
}

std::optional<AccessRefusal> Access::check(const httplib::Request& req)
{
    std::string host;
    int host_port = 0;
    // A Host without a port passes, and a configured port of 0 turns the port comparison off.
    if (!split_host(req.get_header_value("Host"), host, host_port) ||
        (host_port != 0 && options_.port != 0 && host_port != options_.port) ||
        !host_is_ours(host, req.local_addr))
        return AccessRefusal{421, "this gateway is not reached by that name"};

    bool changing = changes_something(req);
    if (req.has_header("Origin")) {
        std::string origin = req.get_header_value("Origin"), name;
        int port = 0;
        bool same = origin.rfind("http://", 0) == 0 && split_host(origin.substr(7), name, port) &&
                    name == host && (port ? port : 80) == (options_.port ? options_.port : 80);
        if (!same) return AccessRefusal{403, "requests from other sites are refused"};
    }
    std::string site = req.get_header_value("Sec-Fetch-Site");
    // "same-site" is refused as well: it covers other hosts and ports of the same site. Reading
    // requests pass, so a link from elsewhere still opens the page.
    if (changing && (site == "cross-site" || site == "same-site"))
        return AccessRefusal{403, "requests from other sites are refused"};

    if (open_path(req)) return std::nullopt;
    // A PIN sent along is a try like a login's.
    std::string given = pin_given(req);
    // Only the hold is acted on here. A wrong PIN goes on to role_of(), which makes it a guest or
    // nobody, and a right one clears the address's count.
    if (!given.empty() && login(req.remote_addr, given) == Login::too_many)
        return AccessRefusal{429, "too many wrong PINs from this address: wait a while"};
    switch (role_of(req)) {
    case Role::admin: return std::nullopt;
    case Role::guest:
        if (guest_path(req)) return std::nullopt;
        return AccessRefusal{403, "a guest may search and add to the queue; the rest needs the PIN"};
    case Role::none: break;
    }
    return AccessRefusal{401, "the PIN is needed"};
}

Access::Login Access::login(const std::string& address, const std::string& pin)
{
    if (options_.pin.empty()) return Login::no_pin;
    std::lock_guard lock(mutex_);
    Failures& f = failures_[address];
    auto now = Clock::now();
    // Tested before the PIN, so during a hold even the right one is turned away, and tries made
    // meanwhile do not lengthen it.
    if (now < f.until) return Login::too_many;
    if (pin_matches(pin)) {
        // f refers into this entry and must not be used after the erase.
        failures_.erase(address);
        return Login::ok;
    }
    if (++f.count > free_failures) {
        // The sixth failure holds for 5 seconds, the seventh for 10, the eleventh for 160; the
        // twelfth would give 320 and is cut to 300. Limiting the shift to 8 keeps the value small
        // however high the count goes.
        auto hold = std::chrono::seconds(5L << std::min(f.count - free_failures - 1, 8));
        f.until = now + std::min<std::chrono::seconds>(hold, longest_hold);
    }
    // The table is kept small: an address that stopped trying is forgotten.
    if (failures_.size() > 1024) {
        // Addresses still held off stay, as does the one just counted, so the table can exceed
        // 1024 while many holds run.
        for (auto it = failures_.begin(); it != failures_.end();)
            it = it->second.until < now && it->first != address ? failures_.erase(it) : std::next(it);
    }
    return Login::wrong;
}

std::string Access::pin_cookie() const
{
    return std::string(pin_cookie_name) + "=" + options_.pin + "; Path=/; Max-Age=" +
           std::to_string(cookie_seconds) + "; HttpOnly; SameSite=Strict";
}

// Name and Path must equal those in pin_cookie(), or the browser would keep the old cookie beside
// this one.
std::string Access::forget_cookie()
{
    return std::string(pin_cookie_name) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
}

std::string Access::describe(const httplib::Request& req) const
{
    Role r = role_of(req);
    // A PIN kept from before the PIN was changed: the page forgets it, or
    // every request it sends would count as a wrong try.
    bool stale = pin_required() && r != Role::admin && !pin_given(req).empty();
    return dump_json({{"pin", pin_required()}, {"party", party()}, {"stale", stale},
                      {"role", r == Role::admin ? "admin" : r == Role::guest ? "guest" : "none"}});
}
