// One bounded HTTP GET from a lookup child: to a web service named by a
// setting (http or https), with this program's User-Agent, ended at a
// deadline and at a size, so that a slow, endless or over-long answer ends
// the lookup and never the child's wait.
#pragma once

#include <cstddef>
#include <string>

enum class HttpOutcome {
    ok,           // status 200, the body read whole
    not_found,    // status 404
    unreachable,  // no connection, or the address is not understood
    timed_out,    // the deadline came first
    too_long,     // the body would pass its bound
    bad_status,   // any other status
};

struct HttpAnswer {
    HttpOutcome outcome = HttpOutcome::unreachable;
    int status = 0;
    std::string body;
};

// "MevraServer/5.00", with the contact of MUSICBRAINZ_CONTACT in brackets
// when it is set: the services ask to be told whom to write to.
std::string user_agent();

// GET base + path; base is "http://host[:port][/prefix]" or "https://...".
// deadline_ms is on the monotonic clock.
HttpAnswer http_get(const std::string& base, const std::string& path, size_t max_bytes, long deadline_ms,
                    const char* accept);
