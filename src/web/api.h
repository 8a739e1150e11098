// The JSON API: one route per user action, the same set as the command-line
// client's.  Every input is checked before anything is sent to the server;
// a bad body or a bad number is answered 400 with the reason.
#pragma once

#include <memory>

namespace httplib { class Server; }
class Gateway;

// The routes' own state is returned; it must live as long as the server.
std::shared_ptr<void> add_api_routes(httplib::Server& http, Gateway& gateway);
