/*
 * Keeps the library in step with the server and reports, through idle bits added to changed, what
 * clients must read again. Broadcasts reach Library::apply from the event connection, while load
 * and the refresh methods ask on the request connection and store the answers. connect has to
 * succeed first, since the other exchanges return false while connected_ is unset. A lost
 * connection or a failed exchange closes both connections, and only a new connect, with its full
 * load, brings the link back.
 */
#include "mpd/server_link.h"

#include <cstdio>
#include <memory>
#include <map>
#include <poll.h>
#include <set>

#include "client/albums.h"
#include "client/modes.h"
#include "client/playlists.h"
#include "client/server_state.h"
#include "mpd/hooks.h"

namespace {

constexpr int connect_timeout_ms = 2000;
const char* const HISTORY_NAME = "history.hst";  // the played tracks, not a playlist of the user's

}  // namespace

ServerLink::ServerLink(std::string host, int port, Library& library)
    : host_(std::move(host)), port_(port), library_(library)
{
    address_ = host_ + ":" + std::to_string(port_);
}

bool ServerLink::connect(unsigned& changed)
{
    // The event connection opens first, so broadcasts sent during the load wait there instead of
    // being missed. On failure connected_ is still false, so disconnect closes whatever was opened
    // without logging a loss.
    if (!events_.open(host_, port_, connect_timeout_ms) || !requests_.open(host_, port_, connect_timeout_ms) ||
        !load()) {
        disconnect();
        return false;
    }
    // Has to be set before take_events, which would otherwise return false without reading.
    connected_ = true;
    changed |= IDLE_RELOADED;
    // What the event connection brought while the library loaded comes
    // after it.
    return take_events(changed);
}

void ServerLink::disconnect()
{
    if (connected_) fprintf(stderr, "mevra-mpd: lost the server at %s\n", address_.c_str());
    connected_ = false;
    events_.close();
    requests_.close();
}

void ServerLink::failed()
{
    fprintf(stderr, "mevra-mpd: the server at %s did not answer in time\n", address_.c_str());
    disconnect();
}

bool ServerLink::load()
{
    ServerState state;
    // The state is read whole before the library is cleared, so a failure here leaves the old
    // contents in place.
    if (!read_server_state(requests_, state)) return false;
    auto& [albums, queue, names, mode] = state;
    library_.clear();
    // The volume may have changed while the link was down.
    note_volume(std::nullopt);
    for (auto& a : albums) library_.set_album(std::move(a));
    library_.set_queue(std::move(queue));
    library_.set_mode_report(mode);
    for (const auto& name : names) {
        if (name == QUEUE_NAME || name == HISTORY_NAME) continue;
        std::vector<ListEntry> entries;
        ListRead r = read_playlist(requests_, name, entries);
        if (r == ListRead::failed) return false;
        if (r == ListRead::found) library_.set_playlist(name, std::move(entries));
    }
    return true;
}

bool ServerLink::take_events(unsigned& changed)
{
    if (!connected_) return false;
    auto msg = new_message();
    // The first round runs even with nothing buffered; later rounds read what is already here
    // without waiting. A timeout ends the loop and still returns true, since silence is not a lost
    // link.
    for (bool first = true; first || events_.message_buffered(); first = false) {
        // A moment to wait: with none the connection would not even look.
        Connection::Read r = events_.read(*msg, first ? 1 : 0);
        if (r == Connection::Read::closed) {
            disconnect();
            return false;
        }
        if (r == Connection::Read::timeout) break;
        changed |= library_.apply(*msg);
    }
    return true;
}

bool ServerLink::pump_events(unsigned& changed)
{
    if (!connected_) return false;
    pollfd p{events_.fd(), POLLIN, 0};
    if (poll(&p, 1, 0) > 0 || events_.message_buffered()) return take_events(changed);
    return true;
}

bool ServerLink::drain_requests()
{
    if (!connected_) return false;
    auto msg = new_message();
    for (bool first = true; first || requests_.message_buffered(); first = false) {
        Connection::Read r = requests_.read(*msg, first ? 1 : 0);
        if (r == Connection::Read::closed) {
            disconnect();
            return false;
        }
        if (r == Connection::Read::timeout) break;
    }
    return true;
}

bool ServerLink::settle(unsigned& changed)
{
    if (!connected_) return false;
    // The server handles one message at a time, each to its end: a GETTIME
    // on the event connection is answered after every broadcast that the
    // requests before it caused.
    if (!events_.send(GETTIME, 0, 0, 0)) {
        disconnect();
        return false;
    }
    auto msg = new_message();
    for (;;) {
        // The timeout holds for each read, so a long run of broadcasts may take longer in total.
        // Unlike in take_events, a timeout fails the link: the late GETTIME would still be on its
        // way and could end the next settle too early.
        Connection::Read r = events_.read(*msg, default_answer_ms);
        if (r != Connection::Read::message) {
            failed();
            return false;
        }
        if (msg->code == GETTIME) return true;
        changed |= library_.apply(*msg);
    }
}

bool ServerLink::refresh_playlists(unsigned& changed)
{
    if (!connected_) return false;
    std::vector<std::string> names;
    if (!list_playlists(requests_, names)) {
        failed();
        return false;
    }
    std::set<std::string> now;
    for (const auto& name : names)
        if (name != QUEUE_NAME && name != HISTORY_NAME) now.insert(name);
    // Walks a copy, because remove_playlist erases from the map itself and would invalidate the
    // iterator of this loop.
    for (const auto& [name, list] : std::map<std::string, StoredPlaylist>(library_.playlists()))
        if (!now.count(name)) {
            library_.remove_playlist(name);
            changed |= IDLE_STORED_PLAYLIST;
        }
    for (const auto& name : now) {
        // Only names are compared: a playlist already known is not read again here, even if its
        // entries differ.
        if (library_.playlists().count(name)) continue;
        std::vector<ListEntry> entries;
        ListRead r = read_playlist(requests_, name, entries);
        if (r == ListRead::failed) {
            failed();
            return false;
        }
        if (r == ListRead::found) {
            library_.set_playlist(name, std::move(entries));
            changed |= IDLE_STORED_PLAYLIST;
        }
    }
    return true;
}

bool ServerLink::refresh_mode(unsigned& changed)
{
    if (!connected_) return false;
    ModeReport report;
    if (get_mode(requests_, report) != Answer::received) {
        failed();
        return false;
    }
    changed |= library_.apply_mode_report(report);
    return true;
}
