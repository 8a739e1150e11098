#include "web/server_link.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>

#include "client/albums.h"
#include "client/modes.h"
#include "client/playlists.h"
#include "client/server_state.h"
#include "client/volume.h"

namespace {

constexpr int resync_interval_ms = 5000;

// Messages a client receives only as the console.
bool console_only(uint64_t code) { return code == KNOWN_CD || code == EXOCD; }
bool console_or_all(uint64_t code) { return code == RET_FAILED || code == CD_WAITING; }

// What the server tells a client that sets the mode: the state of the drive.
void take_disc(const Message& msg, void* context)
{
    if (msg.code == KNOWN_CD || msg.code == EXOCD || msg.code == CD_WAITING)
        static_cast<Mirror*>(context)->set_disc(msg);
}

}  // namespace

std::mutex& wire_mutex()
{
    static std::mutex m;
    return m;
}

bool open_connection(Connection& c, const std::string& host, int port, int timeout_ms)
{
    std::lock_guard lock(wire_mutex());
    return c.open(host, port, timeout_ms);
}

bool send_message(int fd, uint64_t code, int64_t p2, int64_t p3, const std::string& text)
{
    auto msg = new_message(static_cast<int>(code));
    msg->p2 = p2;
    msg->p3 = p3;
    set_text(*msg, text.c_str());
    std::vector<char> buf(MESSAGE_HEADER_SIZE + MESSAGE_TEXT_MAX + 1);
    size_t n = encode_message(*msg, buf.data());
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::send(fd, buf.data() + done, n - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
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

bool ServerLink::ready() { return ready_; }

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
    bool ok = open_connection(events_, host_, port_) && open_connection(requests_, host_, port_);
    if (ok) {
        std::lock_guard wire(wire_mutex());
        ok = load();
    }
    if (!ok) {
        events_.close();
        requests_.close();
        return false;
    }
    console_ = false;
    broken_ = false;
    {
        std::lock_guard lock(mirror_.mutex());
        mirror_.connected = true;
        hub_.publish(PageEvent{"state", mirror_.snapshot()});
    }
    ready_ = true;
    return true;
}

// The whole picture, read while the event connection waits: what it
// brings meanwhile is applied afterwards, in order, over this.
bool ServerLink::load()
{
    ServerState state;
    if (!read_server_state(requests_, state)) return false;
    auto& [albums, queue, names, mode] = state;
    // A server without the volume leaves it unknown, and the slider off.
    int volume = -1;
    if (read_volume(requests_, volume) != Answer::received) volume = -1;
    std::lock_guard lock(mirror_.mutex());
    mirror_.clear();
    for (auto& a : albums) mirror_.set_album(std::move(a));
    mirror_.set_queue(std::move(queue));
    std::set<std::string> playlists;
    for (auto& n : names)
        if (n != QUEUE_NAME) playlists.insert(n);
    mirror_.set_playlists(std::move(playlists));
    mirror_.set_mode_report(mode);
    mirror_.set_volume(volume);
    // A client that sets the playing mode is told the state of the drive;
    // setting the mode it already has changes nothing else.  Not in Console
    // mode, which would make the gateway the console.
    int m = mode.mode;
    if (m != 1 && ((m >= 0 && m <= 6) || (m >= 12 && m <= 15))) {
        if (!requests_.send(MODE_REQUEST_BASE + m, 0, 0, 0) ||
            fence(requests_, take_disc, &mirror_) != Answer::received)
            return false;
    }
    return true;
}

void ServerLink::serve()
{
    auto msg = new_message();
    while (!stop_ && !broken_) {
        pollfd p[2] = {{events_.fd(), POLLIN, 0}, {requests_.fd(), POLLIN, 0}};
        // While an exchange holds the request connection, the exchange reads it.
        bool requests_free = exchange_mutex_.try_lock();
        if (requests_free) {
            if (requests_.message_buffered()) p[1].revents = POLLIN;
            exchange_mutex_.unlock();
        }
        int n = p[1].revents ? 1 : poll(p, requests_free ? 2 : 1, requests_free ? 200 : 20);
        if (n < 0 && errno != EINTR) return;
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) || events_.message_buffered()) {
            for (bool first = true; first || events_.message_buffered(); first = false) {
                Connection::Read r = events_.read(*msg, 1);
                if (r == Connection::Read::closed) return;
                if (r == Connection::Read::timeout) break;
                take_event(*msg);
            }
        }
        if (requests_free && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) drain_requests();
        if (disc_stale_.exchange(false)) refresh_disc();
    }
}

void ServerLink::drain_requests()
{
    if (!exchange_mutex_.try_lock()) return;
    std::lock_guard ex(exchange_mutex_, std::adopt_lock);
    auto msg = new_message();
    for (bool first = true; first || requests_.message_buffered(); first = false) {
        Connection::Read r = requests_.read(*msg, 1);
        if (r == Connection::Read::closed) {
            broken_ = true;
            return;
        }
        if (r == Connection::Read::timeout) return;
        // Broadcasts arrive on the event connection as well; only what the
        // server sends to its console comes here alone.
        if (console_only(msg->code) || (console_ && console_or_all(msg->code))) take_event(*msg);
    }
}

// A new disc's album 0 (its tracks and their times) is written by the
// server without a word to its clients.
void ServerLink::refresh_disc()
{
    std::vector<ClientAlbum> read;
    if (with_requests([&](Connection& c) { return read_albums(c, {0}, read); }) != Result::answered) return;
    std::vector<PageEvent> events;
    std::lock_guard lock(mirror_.mutex());
    for (auto& a : read) mirror_.set_album(std::move(a));
    events.push_back({"disc", mirror_.disc_json()});
    hub_.publish(events);
}

void ServerLink::take_event(const Message& msg)
{
    if (msg.code == KNOWN_CD || msg.code == EXOCD || msg.code == CD_WAITING) disc_stale_ = true;
    std::vector<PageEvent> events;
    std::lock_guard lock(mirror_.mutex());
    mirror_.apply(msg, events);
    hub_.publish(events);
}

ServerLink::Result ServerLink::with_requests(const std::function<bool(Connection&)>& exchange)
{
    std::lock_guard ex(exchange_mutex_);
    if (!ready_ || broken_) return Result::not_connected;
    bool answered;
    {
        std::lock_guard wire(wire_mutex());
        answered = exchange(requests_);
    }
    if (answered) return Result::answered;
    // Whatever answer is still to come could not be told from the next
    // one's: the link starts again.
    broken_ = true;
    ::shutdown(requests_.fd(), SHUT_RDWR);
    return Result::timed_out;
}

void ServerLink::disconnect()
{
    ready_ = false;
    {
        std::lock_guard ex(exchange_mutex_);
        events_.close();
        requests_.close();
        console_ = false;
    }
    std::lock_guard lock(mirror_.mutex());
    mirror_.connected = false;
    // Whatever played is not known to play on: the page says stopped.
    mirror_.stop_playing();
    hub_.publish(std::vector<PageEvent>{{"connection", {{"connected", false}, {"server", mirror_.server}}},
                                        {"now", mirror_.now_json()}});
}

void ServerLink::apply_mode(const ModeReport& report, bool publish)
{
    std::lock_guard lock(mirror_.mutex());
    json before_now = mirror_.now_json(), before_mode = mirror_.mode_json();
    mirror_.set_mode_report(report);
    if (!publish) return;
    json after_now = mirror_.now_json();
    // The page counts the time down itself; a report is news only when the
    // track, the pause or the time left (by more than a moment) differ.
    auto end_ms = [](const json& j) {
        return j.value("at", int64_t{0}) + j.value("remaining", 0) * int64_t{1000};
    };
    auto same = [&](const char* key) { return before_now.value(key, json()) == after_now.value(key, json()); };
    bool news = !same("playing") || !same("album") || !same("track") || !same("paused") ||
                (after_now.value("paused", false) && !same("remaining")) ||
                std::llabs(end_ms(before_now) - end_ms(after_now)) > 2000;
    std::vector<PageEvent> events;
    if (news) events.push_back({"now", after_now});
    if (before_mode != mirror_.mode_json()) events.push_back({"mode", mirror_.mode_json()});
    hub_.publish(events);
}

void ServerLink::refresh_mode()
{
    ModeReport report;
    if (with_requests([&](Connection& c) { return get_mode(c, report) == Answer::received; }) ==
        Result::answered)
        apply_mode(report, true);
}

void ServerLink::resync_loop()
{
    // The server announces a new track but not a pause or a resume made by
    // another client; asking for the mode now and then keeps the pages right.
    while (!stop_) {
        sleep_for(resync_interval_ms);
        if (!stop_ && ready_) refresh_mode();
    }
}
