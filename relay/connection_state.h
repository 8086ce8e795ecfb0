#pragma once
// The state of one WebSocket connection, owned by its task and touched only
// by it (so nothing here needs synchronisation).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "relay/outbox.h"
#include "relay/room_registry.h"

namespace pendra {

struct Connection {
  std::uint64_t conn_id = 0;
  std::string peer_addr;                   // "a.b.c.d:port", for the opening line
  std::shared_ptr<RoomRegistry> registry;  // the one registry of the process
  OutboxSender outbox;                     // this connection's own sending handle
  std::optional<std::string> current_room; // set once, by a successful join

  std::uint64_t text_messages = 0;
  std::uint64_t key_frames = 0;
  std::uint64_t data_frames = 0;
  std::uint64_t forwarded_bytes = 0;
};

}  // namespace pendra
