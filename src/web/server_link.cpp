#include "web/server_link.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <poll.h>
#include <sys/socket.h>

namespace {

std::mutex open_mutex;

constexpr int load_timeout_ms = 10000;
constexpr int catalogue_window = 64;   // ALBUM_READs in flight while loading
constexpr int resync_interval_ms = 5000;

Reply reply_of(const Message& m)
{
    return {m.code, m.p1, m.p2, m.p3, std::string(m.text, m.length)};
}

// Messages a client receives only as the console.
bool console_only(uint64_t code) { return code == KNOWN_CD || code == EXOCD; }
bool console_or_all(uint64_t code) { return code == RET_FAILED || code == CD_WAITING; }

}  // namespace

std::set<std::string> playlist_names(const std::string& listing)
{
    std::set<std::string> names;
    size_t at = 0;
    while (at < listing.size()) {
        size_t nl = listing.find('\n', at);
        if (nl == std::string::npos) nl = listing.size();
        std::string name = listing.substr(at, nl - at);
        if (!name.empty() && name != "current.lst") names.insert(name);
        at = nl + 1;
    }
    return names;
}

bool open_connection(Connection& c, const std::string& host, int port, int timeout_ms)
{
    std::lock_guard lock(open_mutex);
    return c.open(host, port, timeout_ms);
}

bool send_requests(int fd, const std::vector<Request>& requests)
{
    auto msg = std::make_unique<Message>();
    std::vector<char> buf(MESSAGE_HEADER_SIZE + MESSAGE_TEXT_MAX + 1);
    for (const Request& r : requests) {
        clear_message(*msg, static_cast<int>(r.code));
        msg->p2 = r.p2;
        msg->p3 = r.p3;
        set_text(*msg, r.text.c_str());
        size_t n = encode_message(*msg, buf.data());
        size_t done = 0;
        while (done < n) {
            ssize_t w = ::send(fd, buf.data() + done, n - done, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
    }
    return true;
}

ServerLink::ServerLink(std::string host, int port, Mirror& mirror, EventHub& hub)
    : host_(std::move(host)), port_(port), mirror_(mirror), hub_(hub)
{
    std::lock_guard lock(mirror_.mutex());
    mirror_.server = host_ + ":" + std::to_string(port_);
}

ServerLink::~ServerLink() { stop(); }

void ServerLink::start()
{
    link_thread_ = std::thread([this] { run(); });
    resync_thread_ = std::thread([this] { resync_loop(); });
}

void ServerLink::stop()
{
    stop_ = true;
    sleep_cv_.notify_all();
    if (link_thread_.joinable()) link_thread_.join();
    if (resync_thread_.joinable()) resync_thread_.join();
}

bool ServerLink::ready()
{
    std::lock_guard lock(pending_mutex_);
    return ready_;
}

void ServerLink::sleep_for(int ms)
{
    std::unique_lock lock(sleep_mutex_);
    sleep_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void ServerLink::run()
{
    int backoff = 250;
    while (!stop_) {
        if (!connect_all()) {
            sleep_for(backoff);
            backoff = std::min(backoff * 2, 2000);
            continue;
        }
        backoff = 250;
        serve();
        disconnect();
    }
}

bool ServerLink::connect_all()
{
    std::lock_guard ex(exchange_mutex_);
    if (!open_connection(events_, host_, port_) || !open_connection(requests_, host_, port_)) {
        events_.close();
        requests_.close();
        return false;
    }
    if (!load()) {
        events_.close();
        requests_.close();
        return false;
    }
    console_ = false;
    {
        std::lock_guard lock(mirror_.mutex());
        mirror_.connected = true;
        hub_.publish(Event{"state", mirror_.snapshot()});
    }
    std::lock_guard lock(pending_mutex_);
    ready_ = true;
    return true;
}

// Reads the request connection until the fence's answer; the link thread
// does this itself while it loads, before anyone else may send.
bool ServerLink::collect(const std::vector<Request>& requests, std::vector<Reply>& out)
{
    std::vector<Request> fenced = requests;
    fenced.push_back({GETTIME});
    if (!send_requests(requests_.fd(), fenced)) return false;
    auto msg = std::make_unique<Message>();
    for (;;) {
        if (requests_.read(*msg, load_timeout_ms) != Connection::Read::message) return false;
        if (msg->code == GETTIME) return true;
        out.push_back(reply_of(*msg));
    }
}

bool ServerLink::load_catalogue()
{
    // The catalogue ends at the first number the server calls past its end;
    // the reads are pipelined so that a large catalogue loads in a few
    // round trips.
    std::deque<int> sent;
    int next = 1;
    bool end = false;
    auto msg = std::make_unique<Message>();
    auto send_read = [&](int n) {
        sent.push_back(n);
        return send_requests(requests_.fd(), {{ALBUM_READ, n, 0, ""}});
    };
    for (;;) {
        while (!end && next <= 3000 && sent.size() < catalogue_window)
            if (!send_read(next++)) return false;
        if (sent.empty()) break;
        if (requests_.read(*msg, load_timeout_ms) != Connection::Read::message) return false;
        if (msg->code != ALBUM_READ) continue;  // a broadcast meanwhile
        int n = sent.front();
        sent.pop_front();
        if (msg->p2 == PAST_CATALOGUE) end = true;
        else if (msg->p2 == n && msg->length > 0) {
            std::lock_guard lock(mirror_.mutex());
            mirror_.set_album(n, msg->text, msg->length);
        }
    }
    // The temporary albums and the disc in the drive.
    std::vector<Request> rest;
    for (int n = 9000; n <= 9019; ++n) rest.push_back({ALBUM_READ, n});
    rest.push_back({ALBUM_READ, 0});
    std::vector<Reply> replies;
    if (!collect(rest, replies)) return false;
    size_t i = 0;
    for (const Reply& r : replies) {
        if (r.code != ALBUM_READ || i >= rest.size()) continue;
        int n = static_cast<int>(rest[i++].p2);
        if (r.p2 == n && !r.text.empty()) {
            std::lock_guard lock(mirror_.mutex());
            mirror_.set_album(n, r.text.data(), r.text.size());
        }
    }
    return true;
}

bool ServerLink::load()
{
    {
        std::lock_guard lock(mirror_.mutex());
        mirror_.clear();
    }
    if (!load_catalogue()) return false;
    // The queue as a file read, which changes nothing (a Local would take a
    // PLIST_READ for its Master's queue).
    std::vector<Reply> replies;
    if (!collect({{OFFLINE_PLIST_READ, 0, 0, "current.lst"}, {GET_MODE}, {GET_PLIST},
                  {DIRLIST, 0, 0, "PlayLists"}},
                 replies))
        return false;
    int mode = -1;
    {
        std::lock_guard lock(mirror_.mutex());
        for (size_t i = 0; i < replies.size(); ++i) {
            const Reply& r = replies[i];
            if (r.code == OFFLINE_PLIST_READ) {
                std::string name;
                std::vector<TrackRef> entries;
                if (r.p2 == 0 && parse_offline_list(r.text.data(), r.text.size(), name, entries))
                    mirror_.set_queue(std::move(entries));
            } else if (r.code == GET_PLIST) {
                mirror_.set_selection(r.text);
            } else if (r.code == DIRLIST) {
                mirror_.set_playlists(playlist_names(r.text));
            } else if (r.code == GET_MODE) {
                mode = static_cast<int>(r.p2);
            }
        }
    }
    apply_mode_answer(replies);
    // The server tells the state of the drive to a client that sets the
    // playing mode; setting the mode it already has changes nothing else.
    // Not in Console mode, which would make the gateway the console.
    if (mode >= 0 && mode != 1 && (mode <= 6 || (mode >= 12 && mode <= 15))) {
        replies.clear();
        if (!collect({{static_cast<uint64_t>(176 + mode)}}, replies)) return false;
        std::lock_guard lock(mirror_.mutex());
        for (const Reply& r : replies) {
            if (r.code != KNOWN_CD && r.code != EXOCD && r.code != CD_WAITING) continue;
            auto m = std::make_unique<Message>();
            clear_message(*m, static_cast<int>(r.code));
            m->p2 = r.p2;
            m->p3 = r.p3;
            set_text(*m, r.text.c_str());
            mirror_.set_disc(*m);
        }
    }
    return true;
}

void ServerLink::serve()
{
    auto msg = std::make_unique<Message>();
    while (!stop_) {
        pollfd p[2] = {{events_.fd(), POLLIN, 0}, {requests_.fd(), POLLIN, 0}};
        int n = poll(p, 2, 200);
        if (n < 0 && errno != EINTR) return;
        // Messages already buffered count as readable too.
        for (int i = 0; i < 2; ++i) {
            Connection& c = i == 0 ? events_ : requests_;
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)) && !c.message_buffered()) continue;
            bool first = true;
            for (;;) {
                if (!first && !c.message_buffered()) break;
                first = false;
                Connection::Read r = c.read(*msg, 1);
                if (r == Connection::Read::closed) return;
                if (r == Connection::Read::timeout) break;
                if (i == 0) take_event(*msg);
                else take_request_message(*msg);
            }
        }
    }
}

void ServerLink::take_event(const Message& msg)
{
    std::vector<Event> events;
    std::lock_guard lock(mirror_.mutex());
    mirror_.apply(msg, events);
    hub_.publish(events);
}

void ServerLink::take_request_message(const Message& msg)
{
    {
        std::lock_guard lock(pending_mutex_);
        if (pending_ && !pending_->done && !pending_->failed) {
            if (msg.code == GETTIME) {
                pending_->done = true;
                pending_cv_.notify_all();
            } else {
                pending_->out->push_back(reply_of(msg));
            }
            return;
        }
    }
    // Broadcasts arrive on the event connection as well; only what the server
    // sends to its console comes here alone.
    if (console_only(msg.code) || (console_ && console_or_all(msg.code))) take_event(msg);
}

ServerLink::Result ServerLink::exchange(const std::vector<Request>& requests,
                                        std::vector<Reply>& replies, int timeout_ms)
{
    std::lock_guard ex(exchange_mutex_);
    Pending pending;
    pending.out = &replies;
    {
        std::lock_guard lock(pending_mutex_);
        if (!ready_) return Result::not_connected;
        pending_ = &pending;
    }
    std::vector<Request> fenced = requests;
    fenced.push_back({GETTIME});
    bool sent = send_requests(requests_.fd(), fenced);
    std::unique_lock lock(pending_mutex_);
    bool answered = sent && pending_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                                 [&] { return pending.done || pending.failed; });
    pending_ = nullptr;
    if (answered && pending.done) return Result::answered;
    if (!sent || pending.failed) return Result::not_connected;
    // No answer in time: the exchange cannot be matched any more, so the
    // connection starts afresh.
    ::shutdown(requests_.fd(), SHUT_RDWR);
    return Result::timed_out;
}

void ServerLink::disconnect()
{
    {
        std::lock_guard lock(pending_mutex_);
        ready_ = false;
        if (pending_) pending_->failed = true;
        pending_cv_.notify_all();
    }
    {
        std::lock_guard ex(exchange_mutex_);
        events_.close();
        requests_.close();
        console_ = false;
    }
    std::lock_guard lock(mirror_.mutex());
    mirror_.connected = false;
    hub_.publish(Event{"connection", {{"connected", false}, {"server", mirror_.server}}});
}

void ServerLink::apply_mode_answer(const std::vector<Reply>& replies)
{
    for (size_t i = 0; i < replies.size(); ++i) {
        if (replies[i].code != GET_MODE) continue;
        NowReport now;
        bool playing = i + 1 < replies.size() && replies[i + 1].code == PLIST_NOW &&
                       parse_now_report(replies[i + 1].text.c_str(), now);
        TrackRef t{playing ? static_cast<int>(replies[i + 1].p2) : 0,
                   playing ? static_cast<int>(replies[i + 1].p3) : 0};
        std::lock_guard lock(mirror_.mutex());
        json before_now = mirror_.now_json(), before_mode = mirror_.mode_json();
        mirror_.set_mode_report(static_cast<int>(replies[i].p2), playing, t, now);
        json after_now = mirror_.now_json();
        std::vector<Event> events;
        // The page counts the time down itself; a report is news only when
        // the track, the pause or the time left (by more than a moment) differ.
        auto end_ms = [](const json& j) {
            return j.value("at", int64_t{0}) + j.value("remaining", 0) * int64_t{1000};
        };
        bool news = before_now.value("playing", false) != after_now.value("playing", false) ||
                    before_now.value("album", 0) != after_now.value("album", 0) ||
                    before_now.value("track", 0) != after_now.value("track", 0) ||
                    before_now.value("paused", false) != after_now.value("paused", false) ||
                    (after_now.value("paused", false) &&
                     before_now.value("remaining", 0) != after_now.value("remaining", 0)) ||
                    std::llabs(end_ms(before_now) - end_ms(after_now)) > 2000;
        if (news) events.push_back({"now", after_now});
        if (before_mode != mirror_.mode_json()) events.push_back({"mode", mirror_.mode_json()});
        hub_.publish(events);
        return;
    }
}

void ServerLink::note_mode_answer(uint64_t code, const std::vector<Reply>& replies)
{
    for (const Reply& r : replies) {
        if (r.code != code || r.p2 != 1) continue;
        console_ = code == CONSOLE;
        return;
    }
}

void ServerLink::resync_loop()
{
    // The server announces a new track but not a pause or a resume made by
    // another client; asking for the mode now and then keeps the pages right.
    while (!stop_) {
        sleep_for(resync_interval_ms);
        if (stop_ || !ready()) continue;
        std::vector<Reply> replies;
        if (exchange({{GET_MODE}}, replies) == Result::answered) apply_mode_answer(replies);
    }
}
