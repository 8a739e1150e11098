// The track that plays on a Mevra server, followed over a client connection
// of its own: the state when it connects (GET_MODE), then every PLIST_NOW
// of a track start, named from its album (read once, forgotten when the
// album is rewritten).  Reconnects when the server goes.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cast/settings.h"
#include "cast/track_info.h"
#include "client/albums.h"
#include "client/connection.h"
#include "client/modes.h"

class ServerWatch {
public:
    // changed is called with the track that plays (album 0 when none) and
    // whether it is paused, each time either changes.
    using Changed = std::function<void(const TrackInfo&, bool paused)>;
    ServerWatch(HostPort server, Changed changed);

    // The descriptor to wait on, -1 while not connected.
    int fd() const { return c_.is_open() ? c_.fd() : -1; }
    // Connects when not connected (at most once a second); true when connected.
    bool ensure_connected();
    // Handles what has arrived; socket_ready when poll found the socket
    // readable.
    void readable(bool socket_ready);
    // Asks the server again what plays and whether it is paused: a pause
    // has no broadcast of its own.
    void refresh();
    // Sends a request on the connection (GO, PAUSE, SKIP, STOP).
    bool send(int code);

    const TrackInfo& now() const { return now_; }
    bool paused() const { return paused_; }
    bool connected() const { return c_.is_open(); }

private:
    void handle(const Message& msg);
    void apply(const NowPlaying& now);
    TrackInfo describe(int album, int track);
    const ClientAlbum* album(int number);
    void lost();

    HostPort server_;
    Changed changed_;
    Connection c_;
    long next_attempt_ms_ = 0;
    std::unique_ptr<Message> msg_;
    std::deque<std::unique_ptr<Message>> passed_over_;  // broadcasts met while waiting for an answer
    std::map<int, ClientAlbum> albums_;
    TrackInfo now_;
    bool paused_ = false;
};
