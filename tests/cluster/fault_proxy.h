#pragma once
// A TCP proxy for tests, between a cluster node and Redis, that injects the
// faults real networks and loaded servers produce: replies delayed, one
// direction of one connection silently stopped while the connection stays
// open, bandwidth throttled, connections cut. Written here because no
// packaged tool on the machine does this per connection and on command from
// a test.
//
// It listens on a free loopback port and forwards each accepted connection
// to the target port on 127.0.0.1. It runs on a thread of its own; every
// method may be called from any thread, and the control methods take effect
// before they return.
//
// Connections are numbered in the order they were accepted (from 0). A
// connection can also be found by what its client sent: find("-sub") finds a
// node's subscriber connection by its CLIENT SETNAME.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pendra::test {

class FaultProxy {
 public:
  enum class Direction { kToServer, kToClient };

  // Starts listening; throws when it cannot.
  explicit FaultProxy(std::uint16_t target_port);
  // Closes every connection and stops the thread.
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t port() const;
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port()); }

  // Every byte toward the clients (Redis's replies and messages) is held
  // back this long after it was read; 0 forwards at once. Latency, not a
  // bandwidth limit: bytes read meanwhile are not held longer.
  void delay_replies(std::chrono::milliseconds delay);
  // At most this many bytes a second per direction of each connection;
  // 0 for no limit.
  void throttle(std::uint64_t bytes_per_second);
  // Stops (or resumes) forwarding `direction` of connection `index`. The
  // connection stays open; bytes wait in the proxy (up to a few MiB, then in
  // the kernel's buffers). Nothing happens for an unknown index.
  void stall(std::size_t index, Direction direction, bool stalled = true);
  // Closes every connection open now, both ends.
  void cut();
  // While false, new connections are closed as soon as they are accepted.
  void accept(bool on);

  // Connections accepted so far (closed ones included).
  std::size_t connections() const;
  // The newest connection whose client sent `marker` among its first 4 KiB.
  std::optional<std::size_t> find(std::string_view marker) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pendra::test
