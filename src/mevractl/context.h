// What every verb of mevractl shares: where the server is, the connection
// to it, the output form, and the exit statuses.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "client/connection.h"
#include "client/request.h"

using nlohmann::json;

// The same for every verb, so scripts can test them.
enum ExitStatus : int {
    EXIT_DONE = 0,
    EXIT_REFUSED = 1,   // the server answered that nothing changed, or the job could not be done
    EXIT_USAGE = 2,     // the command line is wrong
    EXIT_NO_SERVER = 3, // no server at the address, or it stopped answering
};

// Ends the verb with a status and one line on standard error.
struct Failure : std::runtime_error {
    Failure(int status, const std::string& what) : std::runtime_error(what), status(status) {}
    int status;
};
[[noreturn]] void refuse(const std::string& why);
[[noreturn]] void usage_error(const std::string& why);

constexpr const char* default_host = "127.0.0.1";  // the demo server's address
constexpr int default_port = 7700;

struct Settings {
    std::string host;  // -H; "" when not given
    int port = 0;      // -p; 0 when not given
    std::string root;  // --root
    bool json = false;
    int timeout_ms = default_answer_ms;
};

class Context {
public:
    Settings settings;

    // The connection, opened on first use; no server ends the verb with 3.
    Connection& server();
    // A second connection (for a verb that listens on the first).
    std::unique_ptr<Connection> open_another();
    // The same, or nullptr when the server cannot be reached or does not
    // greet in time.
    std::unique_ptr<Connection> try_open_another();
    // "host:port" of the server.
    std::string address();

    // A request whose answer must come: no answer ends the verb with 3.
    // name names the request for a code without a name in the server's log.
    void ask(uint64_t code, int64_t p2, int64_t p3, const std::string& text, Message& reply,
             const char* name = nullptr);
    // An answer that did not come: the verb ends with 3.
    [[noreturn]] void no_answer(const std::string& what);

    bool want_json() const { return settings.json; }
    // Prints a JSON document on standard output.
    void print(const json& document) const;
    // Whether standard output is a terminal (headers, progress, colours).
    bool terminal() const;

private:
    void resolve();
    bool resolved_ = false;
    std::string host_;
    int port_ = 0;
    Connection connection_;
};
