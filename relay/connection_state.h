#pragma once
// The state of one WebSocket connection, owned by its task and touched only
// by it (so nothing here needs synchronisation).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "relay/outbox.h"
#include "relay/room_registry.h"

namespace pendra {

// What a connection lets the control protocol do with it while a join waits
// for the other nodes: hold its input (so that nothing the device sends
// after its join is handled before the join), and keep it alive.
class ConnectionControl {
 public:
  virtual ~ConnectionControl() = default;
  // The connection's strand: completions that touch the Connection run there.
  virtual boost::asio::any_io_executor executor() = 0;
  // Stops handling input after the message being handled, until
  // resume_input(). Call on the strand.
  virtual void pause_input() = 0;
  virtual void resume_input() = 0;
  // Keeps the connection (and its Connection record) alive while held.
  virtual std::shared_ptr<void> keep_alive() = 0;
  // False once the connection has ended (left its room, written its summary).
  virtual bool open() const = 0;
};

struct Connection {
  std::uint64_t conn_id = 0;
  std::shared_ptr<RoomRegistry> registry;  // the one registry of the process
  OutboxSender outbox;                     // this connection's own sending handle
  std::optional<std::string> current_room; // set once, by a successful join
  ConnectionControl* control = nullptr;    // the connection's own hooks
  bool join_pending = false;               // a join waits for the other nodes

  std::uint64_t text_messages = 0;
  std::uint64_t key_frames = 0;
  std::uint64_t data_frames = 0;
  std::uint64_t forwarded_bytes = 0;
};

}  // namespace pendra
