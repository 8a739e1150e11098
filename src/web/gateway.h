// mevra-web as a whole: the HTTP server with its page, its API, its event
// stream and its listening streams, standing on one link to the Mevra server.
#pragma once

#include <memory>
#include <string>

#include "web/access.h"
#include "web/event_hub.h"
#include "web/listen.h"
#include "web/mirror.h"
#include "web/server_link.h"

namespace httplib { class Server; }

// The most a request's body may hold, however it is sent.
constexpr size_t max_body_bytes = 64 * 1024;

struct GatewayOptions {
    std::string listen_host = "127.0.0.1";
    int listen_port = 7780;
    std::string server_host = "127.0.0.1";
    int server_port = 7700;
    std::string page_dir;            // the page's files
    size_t max_listeners = 64;
    size_t max_event_streams = 64;
    int listener_behind_ms = 5000;   // a listener further behind is dropped
    size_t max_per_address = 64;     // connections one address may hold
    size_t max_streams_per_address = 8;
    std::string pin;                 // empty: no PIN is asked
    bool party = false;              // guests without the PIN may queue
    std::vector<std::string> hosts;  // further names the gateway is reached by
};

// "HOST:PORT" into host and port; false when it is not that.
bool parse_address(const std::string& text, std::string& host, int& port);

class Gateway {
public:
    explicit Gateway(GatewayOptions options);
    ~Gateway();
    // Binds the listening address; false with the reason in error.
    bool bind(std::string& error);
    // Serves until stop() (from another thread or a signal handler's thread).
    void run();
    void stop();

    GatewayOptions options;
    Mirror mirror;
    EventHub hub;
    ServerLink link;
    Listeners listeners;
    AudioSource audio;
    Access access;

private:
    void routes();
    std::unique_ptr<httplib::Server> http_;
    std::shared_ptr<void> api_;
};
