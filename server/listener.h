#pragma once
// The listening socket, the accept loop and the HTTP stage of every
// connection, up to the hand-off of upgraded connections to the relay.

#include <chrono>
#include <cstdint>
#include <memory>

#include "relay/room_registry.h"
#include "server/http_routes.h"
#include "base/net.h"
#include "base/worker_pool.h"

namespace pendra {

// Limits of the HTTP stage (before any upgrade). The WebSocket stage has no
// timers.
inline constexpr std::chrono::seconds HTTP_REQUEST_TIMEOUT{15};  // for a whole request head
inline constexpr std::size_t HTTP_HEADER_LIMIT = 16 * 1024;      // request line + headers
inline constexpr std::size_t HTTP_BODY_LIMIT = 64 * 1024;
inline constexpr int LISTEN_BACKLOG = 128;

// What the upgrade checks look at in a parsed request: its method, the first
// of each header concerned, and whether it is HTTP/1.1 (only such a
// connection can be handed over). The views point into `req`.
UpgradeRequest upgrade_request_of(const http::request<http::string_body>& req);

// Opens `acceptor` on 0.0.0.0:port and listens. Sets SO_REUSEADDR (never
// SO_REUSEPORT): on Linux a second listener on a held port still fails, and a
// restart is not refused while old connections linger in TIME_WAIT. Sets the
// device socket options (server/socket_options.h), which every accepted
// socket inherits.
error_code bind_listener(tcp::acceptor& acceptor, std::uint16_t port);

// Accepts connections on the calling thread for ever. Each connection's
// socket goes to one of the workers' contexts in turn, with a task that
// serves HTTP there and, after an upgrade, the WebSocket. Errors that
// concern one incoming connection are skipped; others (such as running out
// of descriptors) pause accepting for a second.
void accept_loop(tcp::acceptor& acceptor, WorkerPool& workers, std::shared_ptr<RoomRegistry> registry);

}  // namespace pendra
