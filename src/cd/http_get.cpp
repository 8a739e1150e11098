/*
 * Splits a base address into host and path prefix, runs one GET through cpp-httplib and sorts its
 * end into a single HttpOutcome. The deadline is held twice: by socket timeouts set from the time
 * left, and by the body receiver, which checks it at each piece. Each call builds its own client,
 * so calls share no connection.
 */
#include "cd/http_get.h"

#include <httplib.h>

#include "server/clock.h"
#include "server/config.h"

namespace {

constexpr long timer_slack_ms = 100;

// Where the path begins in a base address: after "scheme://host[:port]".
size_t path_start(const std::string& base)
{
    size_t scheme = base.find("://");
    if (scheme == std::string::npos) return std::string::npos;
    size_t slash = base.find('/', scheme + 3);
    return slash == std::string::npos ? base.size() : slash;
}

void set_timeouts(httplib::Client& client, long left_ms)
{
    // A deadline already passed still gives a positive wait. 2500 ms becomes 2 s and 500000 us.
    if (left_ms < 1) left_ms = 1;
    time_t s = left_ms / 1000;
    time_t us = (left_ms % 1000) * 1000;
    client.set_connection_timeout(s, us);
    client.set_read_timeout(s, us);
    client.set_write_timeout(s, us);
}

}  // namespace

std::string user_agent()
{
    std::string agent = "MevraServer/5.00";
    const char* contact = cfg_or("MUSICBRAINZ_CONTACT", "");
    if (*contact) agent += std::string(" ( ") + contact + " )";
    return agent;
}

HttpAnswer http_get(const std::string& base, const std::string& path, size_t max_bytes, long deadline_ms,
                    const char* accept)
{
    HttpAnswer answer;
    size_t cut = path_start(base);
    if (cut == std::string::npos) return answer;
    std::string prefix = base.substr(cut);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();

    httplib::Client client(base.substr(0, cut));
    if (!client.is_valid()) return answer;
    set_timeouts(client, deadline_ms - monotonic_ms());
    client.set_follow_location(true);  // the art archive answers with a redirect to its store
    client.set_keep_alive(false);
    client.set_url_encode(false);  // the paths are ours, and "+" joins the service's includes
    httplib::Headers headers{{"User-Agent", user_agent()}, {"Accept", accept}};

    bool too_long = false, late = false;
    auto result = client.Get(
        prefix + path, headers, [](const httplib::Response&) { return true; },
        [&](const char* data, size_t n) {
            // Tested before the append, so the body never exceeds max_bytes; exactly max_bytes is
            // accepted.
            if (answer.body.size() + n > max_bytes) {
                too_long = true;
                return false;
            }
            if (monotonic_ms() >= deadline_ms) {
                late = true;
                return false;
            }
            answer.body.append(data, n);
            return true;
        });
    // The flags come before result: a receiver that returns false makes Get fail too, which would
    // otherwise read as unreachable.
    if (too_long) {
        answer.outcome = HttpOutcome::too_long;
    } else if (late || monotonic_ms() >= deadline_ms) {
        answer.outcome = HttpOutcome::timed_out;
    } else if (!result) {
        // The waits end at the deadline: a read that failed before it was
        // a connection closed without an answer.
        httplib::Error e = result.error();
        // With 100 ms of slack, a read failing 50 ms before the deadline counts as timed out, one
        // failing 5 s before it as unreachable.
        bool waited_out = (e == httplib::Error::Read || e == httplib::Error::ConnectionTimeout) &&
                          monotonic_ms() >= deadline_ms - timer_slack_ms;
        answer.outcome = waited_out ? HttpOutcome::timed_out : HttpOutcome::unreachable;
    } else {
        answer.status = result->status;
        answer.outcome = result->status == 200   ? HttpOutcome::ok
                         : result->status == 404 ? HttpOutcome::not_found
                                                 : HttpOutcome::bad_status;
    }
    // An error page's body also came through the receiver; callers get a body only with ok.
    if (answer.outcome != HttpOutcome::ok) answer.body.clear();
    return answer;
}
