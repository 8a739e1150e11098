// The gateway's side of the Mevra protocol, in the gateway's one loop.  Two
// connections to the server: the event connection only listens, so every
// message on it is a broadcast (those meant for everyone but the sender
// too) and goes into the library; the request connection carries the
// clients' requests, one exchange at a time, through the client helpers,
// and is drained in between (a client that stops reading would hold up the
// whole server).  After a change the link settles: once the server has
// answered a later request, every broadcast the change caused has been
// written, so the library is current before the client's next command.
#pragma once

#include <cstdint>
#include <string>

#include "client/connection.h"
#include "client/request.h"
#include "mpd/library.h"

class ServerLink {
public:
    ServerLink(std::string host, int port, Library& library);

    bool connected() const { return connected_; }
    const std::string& address() const { return address_; }
    // Connects both connections and loads the library; false when the
    // server is not there (try again later).  Returns the idle bits of
    // everything, since clients must read it all again.
    bool connect(unsigned& changed);
    void disconnect();

    int events_fd() const { return events_.fd(); }
    int requests_fd() const { return requests_.fd(); }
    // The event connection is readable: takes every message it holds.
    // False when the connection is gone.
    bool take_events(unsigned& changed);
    // Takes what the event connection holds without waiting, between the
    // answers of a long exchange: the server writes every broadcast to it
    // and would wait on it once its socket is full.
    bool pump_events(unsigned& changed);
    // The request connection is readable outside an exchange: what comes is
    // a broadcast the event connection has too, and is passed over.
    bool drain_requests();
    // Messages already read from the sockets and not yet taken, which poll
    // does not see.
    bool events_buffered() const { return connected_ && events_.message_buffered(); }
    bool requests_buffered() const { return connected_ && requests_.message_buffered(); }

    // The request connection for an exchange; nullptr when not connected.
    Connection* requests() { return connected_ ? &requests_ : nullptr; }
    // An exchange went unanswered: later answers could not be matched, so
    // the link starts again.
    void failed();
    // Waits until the server has answered a request sent now, then takes
    // every broadcast that came before it.  False when the link failed.
    bool settle(unsigned& changed);
    // Asks for the mode and the playing track (the server announces no
    // pause and no resume).
    bool refresh_mode(unsigned& changed);
    // Looks for playlists come or gone unannounced (a queue saved under a
    // new name is not announced) and reads the new ones.
    bool refresh_playlists(unsigned& changed);

private:
    bool load();
    std::string host_;
    int port_;
    std::string address_;
    Library& library_;
    Connection events_;
    Connection requests_;
    bool connected_ = false;
};
