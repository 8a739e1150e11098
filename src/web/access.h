// Who may do what through the gateway.  Every request is judged before it is
// routed and before its body is read:
// - its Host must name the gateway itself (the address the connection came
//   in on, localhost on the loopback, this machine's name, or a name given
//   with --host), so a page whose own name was made to point here (DNS
//   rebinding) is refused;
// - a request that changes something, or that comes with an Origin, must
//   come from the gateway's own page: an Origin of the same host and port,
//   and no Sec-Fetch-Site saying another site sent it;
// - with a PIN set, the PIN must come with it (the page keeps it in a
//   cookie once it was asked; scripts send X-Mevra-Pin).  In party mode a
//   guest without the PIN may look, listen, search and add to the queue;
//   everything else needs the PIN.
// The page's own files are open to all, so that the page can ask for the PIN.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "web/http.h"

struct AccessOptions {
    std::string pin;                 // empty: no PIN
    bool party = false;              // guests may add to the queue
    std::vector<std::string> hosts;  // further names the gateway is reached by
    int port = 0;                    // the listening port
};

enum class Role { none, guest, admin };

struct AccessRefusal {
    int status;
    std::string reason;
};

// A PIN the gateway accepts: 4 to 64 letters, digits, '.', '-' or '_'
// (it travels in a cookie as it is).
bool valid_pin(const std::string& pin, std::string& reason);

class Access {
public:
    explicit Access(AccessOptions options);

    // nullopt when the request may go on.
    std::optional<AccessRefusal> check(const httplib::Request& req);
    Role role_of(const httplib::Request& req) const;

    // POST /api/login {"pin"}, and every PIN that comes with a request:
    // wrong PINs from one address are held off more and more (refused
    // outright, 429, for a while after each failure past a few), so that
    // the PIN cannot be guessed by trying them all.
    enum class Login { ok, wrong, too_many, no_pin };
    Login login(const std::string& address, const std::string& pin);

    bool pin_required() const { return !options_.pin.empty(); }
    bool party() const { return options_.party; }
    // The Set-Cookie value that keeps the PIN in the browser, and the one
    // that forgets it.
    std::string pin_cookie() const;
    static std::string forget_cookie();

    // What a page should know: whether a PIN is asked, party mode, its role.
    std::string describe(const httplib::Request& req) const;

private:
    bool host_is_ours(const std::string& host, const std::string& local_addr) const;
    bool pin_matches(const std::string& given) const;
    std::string pin_given(const httplib::Request& req) const;

    AccessOptions options_;
    std::vector<std::string> names_;  // lower case

    struct Failures {
        int count = 0;
        std::chrono::steady_clock::time_point until{};
    };
    std::mutex mutex_;
    std::map<std::string, Failures> failures_;
};
