// watch: every broadcast of the server as one line, until interrupted.
#include <csignal>
#include <ctime>
#include <iostream>
#include <memory>
#include <unistd.h>

#include "client/events.h"
#include "mevractl/verbs.h"

namespace {

// Prints what the server broadcasts and registers the verb that does so. Each message read from
// the connection goes through describe_broadcast and comes out as one line, either JSON or plain
// text behind the local time. The loop ends quietly when the requested number of events is reached
// or the signal handler has set its flag. It ends with a Failure when the connection closes or the
// server announces that it has stopped.
volatile sig_atomic_t interrupted = 0;
void on_interrupt(int) { interrupted = 1; }

std::string clock_now()
{
    time_t t = time(nullptr);
    tm local;
    localtime_r(&t, &local);
    char out[16];
    strftime(out, sizeof out, "%H:%M:%S", &local);
    return out;
}

// The names of tracks and albums, read over a connection of their own so
// that their answers never mix with the broadcasts.  A read that goes
// unanswered (the server busy for long, in a CD database lookup, say)
// leaves its answer to come where it would be taken for the next one's:
// that connection is given up, and the next event's names are read over a
// new one.  Until one greets, events show numbers only.
class Names {
public:
    explicit Names(Context& ctx) : ctx_(ctx), connection_(ctx.open_another()) { start_cache(); }
    AlbumCache* cache()
    {
        if (cache_ && !cache_->answered()) {
            cache_.reset();
            connection_.reset();
        }
        if (!connection_) {
            connection_ = ctx_.try_open_another();
            if (connection_) start_cache();
        }
        return cache_.get();
    }

private:
    void start_cache() { cache_ = std::make_unique<AlbumCache>(*connection_, ctx_.settings.timeout_ms); }
    Context& ctx_;
    std::unique_ptr<Connection> connection_;
    std::unique_ptr<AlbumCache> cache_;  // reads over connection_
};

void watch(Context& ctx, int count)
{
    Connection& events = ctx.server();
    Names names(ctx);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (!ctx.want_json() && isatty(STDERR_FILENO))
        std::cerr << "watching " << ctx.address() << " (Ctrl-C stops)\n";
    auto msg = new_message();
    int seen = 0;
    while (!interrupted && (count == 0 || seen < count)) {
        switch (events.read(*msg, 250)) {
        case Connection::Read::timeout: continue;
        case Connection::Read::closed:
            throw Failure(EXIT_NO_SERVER, "the server at " + ctx.address() + " closed the connection");
        case Connection::Read::message: break;
        }
        Event ev = describe_broadcast(*msg, names.cache());
        ++seen;
        if (ctx.want_json()) {
            json j = {{"time", static_cast<long long>(::time(nullptr))},
                      {"event", ev.kind},
                      {"code", ev.code_name},
                      {"description", ev.description}};
            if (ev.album >= 0) j["album"] = ev.album;
            if (ev.track >= 0) j["track"] = ev.track;
            if (ev.count >= 0) j["count"] = ev.count;
            if (!ev.text.empty()) j["text"] = ev.text;
            std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
        } else {
            std::cout << clock_now() << " " << ev.description << std::endl;
        }
        // The server said it stops: gone as surely as a closed connection.
        if (msg->code == SERVICE_STOPPED)
            throw Failure(EXIT_NO_SERVER, "the server at " + ctx.address() + " has stopped");
    }
}

}  // namespace

void add_watch_verb(Verbs& verbs)
{
    Context& ctx = verbs.ctx();
    // Static because the option writes it and the callback reads it after this function has
    // returned; 0 means no limit.
    static int count = 0;
    auto* w = verbs.add("watch",
                        "print every event as it happens (track changes, queue changes, album edits, "
                        "CD events, ripping progress) until Ctrl-C",
                        "mevractl watch   or   mevractl --json watch | jq .", [&] { watch(ctx, count); });
    w->add_option("-n,--count", count, "stop after this many events")->check(CLI::NonNegativeNumber);
}
