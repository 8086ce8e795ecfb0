#pragma once
// Running one upgraded WebSocket connection from its first byte to its
// teardown.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "relay/room_registry.h"
#include "base/net.h"
#include "base/worker_pool.h"

namespace pendra {

// The connection counter: numbers start at 1 and are never reused.
extern std::atomic<std::uint64_t> next_conn_id;

// "a.b.c.d:port", or "[v6%scope]:port".
std::string format_endpoint(const tcp::endpoint& endpoint);

// Starts the WebSocket on an upgraded socket (whose 101 answer has gone out)
// and returns at once. The connection then runs on a strand of the workers
// (its work following the thread that causes it) until the peer closes, the
// stream ends, a receive fails or a write fails; then it leaves the room
// (telling the members that remain), writes the closing summary and
// releases everything. `already_read` holds the bytes
// the client sent right behind its upgrade request.
void run_connection(tcp::socket socket, std::string already_read, tcp::endpoint peer,
                    std::shared_ptr<RoomRegistry> registry, WorkerPool& workers);

}  // namespace pendra
