#pragma once
// Relaying one binary message to the chosen members of the sender's room.

#include <memory>
#include <string>

#include "relay/connection_state.h"

namespace pendra {

// Counts the frame on `sender`, then, under the registry lock, pushes the
// very same immutable bytes onto the outbox of every recipient and writes the
// frame's log line. Never suspends (it may wait for the registry lock) and
// never ends the connection. A frame received outside a room is dropped.
void relay_frame(Connection& sender, RoomRegistry& registry, std::shared_ptr<const std::string> frame);

}  // namespace pendra
