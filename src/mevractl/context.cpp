/*
 * Settles which server to use, connects to it when a verb first needs it, and turns failures into
 * the exception that carries the exit status. Host and port are worked out once and separately, so
 * each may come from a different source. Requests go through the shared connection, which is
 * opened on demand, while extra connections reuse the same address.
 */
#include "mevractl/context.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

#include "client/root_config.h"

void refuse(const std::string& why) { throw Failure(EXIT_REFUSED, why); }
void usage_error(const std::string& why) { throw Failure(EXIT_USAGE, why); }

void Context::resolve()
{
    if (resolved_) return;
    resolved_ = true;
    // The command line first, then the root's configuration, then the
    // environment, then the demo's address.
    host_ = settings.host;
    port_ = settings.port;
    // The root's file is read only when something is missing: with -H but no -p, it supplies just
    // the port.
    if (!settings.root.empty() && (host_.empty() || port_ == 0)) {
        RootConfig cfg;
        std::string error;
        if (!read_root_config(settings.root, cfg, error)) usage_error("--root: " + error);
        if (host_.empty()) host_ = cfg.host;
        if (port_ == 0) port_ = cfg.port;
    }
    if (host_.empty())
        if (const char* h = getenv("MEVRA_HOST"); h && *h) host_ = h;
    if (port_ == 0)
        if (const char* p = getenv("MEVRA_PORT"); p && *p) {
            char* end;
            long v = strtol(p, &end, 10);
            // *end catches text after the number, such as 7700x; 0 and 65536 fall outside the
            // range.
            if (*end || v <= 0 || v > 65535) usage_error(std::string("MEVRA_PORT is not a port: ") + p);
            port_ = static_cast<int>(v);
        }
    if (host_.empty()) host_ = default_host;
    if (port_ == 0) port_ = default_port;
}

std::string Context::address()
{
    resolve();
    return host_ + ":" + std::to_string(port_);
}

Connection& Context::server()
{
    if (connection_.is_open()) return connection_;
    resolve();
    if (!connection_.open(host_, port_, settings.timeout_ms))
        throw Failure(EXIT_NO_SERVER, connection_.error() +
                                          " (is the server running? give its address with -H and -p, "
                                          "MEVRA_HOST and MEVRA_PORT, or --root)");
    return connection_;
}

std::unique_ptr<Connection> Context::open_another()
{
    // Makes sure the first connection stands, with its fuller message if it cannot be opened.
    server();
    auto c = std::make_unique<Connection>();
    if (!c->open(host_, port_, settings.timeout_ms)) throw Failure(EXIT_NO_SERVER, c->error());
    return c;
}

std::unique_ptr<Connection> Context::try_open_another()
{
    // Only the address is needed here, but a bad root or MEVRA_PORT still throws instead of giving
    // nullptr.
    resolve();
    auto c = std::make_unique<Connection>();
    if (!c->open(host_, port_, settings.timeout_ms)) return nullptr;
    return c;
}

void Context::no_answer(const std::string& what)
{
    throw Failure(EXIT_NO_SERVER, "the server at " + address() + " did not answer " + what);
}

void Context::ask(uint64_t code, int64_t p2, int64_t p3, const std::string& text, Message& reply,
                  const char* name)
{
    if (request(server(), code, p2, p3, text.c_str(), reply, settings.timeout_ms) != Answer::received) {
        // The caller's name comes first, then the log's, then the bare number.
        if (!name) name = code_log_name(code);
        no_answer(name ? name : std::to_string(code));
    }
}

void Context::print(const json& document) const
{
    // Indented for a person at a terminal, one line for a program.
    int indent = terminal() ? 2 : -1;
    // Text that is not valid UTF-8 would make dump throw; its bad bytes are replaced instead.
    std::cout << document.dump(indent, ' ', false, json::error_handler_t::replace) << "\n";
}

bool Context::terminal() const { return isatty(STDOUT_FILENO) == 1; }
