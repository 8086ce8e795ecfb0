#pragma once
// Cluster mode: this node's link to the shared store (Redis), through which
// several relay nodes share their rooms. Started only when PENDRA_REDIS is
// set; the relay reaches it only through ClusterLink (relay/cluster_link.h).
//
// What runs where: the link has an event loop and a thread of its own, so
// that its work (scripts, pieces of large frames, snapshots) never takes a
// turn on a thread that serves devices, and a device's read or write never
// waits behind it. Two connections to the store, a command connection (membership
// scripts, heartbeat, frames) and a subscriber connection (this node's
// channel), are driven by that loop through hiredis's asynchronous API; no
// thread ever blocks on the store. The relay's calls (join, leave,
// publish_frame) only append to a bounded queue and wake the link's loop.
//
// Failures, with the default timings below:
//  - A node that dies stops refreshing its heartbeat (every 2 s, TTL 6 s).
//    Every survivor looks for expired heartbeats every 2 s; the first to see
//    one removes that node's members in one script and the members on the
//    other nodes get peer_left. A dead node's members are gone within
//    DEAD_NODE_BOUND (TTL + one look) after its last heartbeat.
//  - The store unreachable or restarted: one log line when the link drops,
//    one when it is back. Meanwhile joins are answered from this node's own
//    members (done(nullopt) at once; only then, never while the link is up),
//    frames for other nodes are refused
//    (publish_frame returns false) and rooms held here keep working. The link
//    reconnects after 100 ms, doubling to 5 s between attempts, then
//    registers every local member again and takes fresh snapshots.
//  - A store slower than the devices: what waits for it is bounded by
//    queue_limit_bytes (64 MiB by default); publish_frame returns false
//    beyond. A store that answers nothing for stall_timeout counts as down.
//  - A subscriber connection that stops delivering: with every heartbeat
//    the node publishes a probe on its own channel, which must come back on
//    that connection within stall_timeout; otherwise the link counts as
//    down. Both sockets also have TCP keepalive and a user timeout.
//  - Dead nodes are judged by this node's own clock (see send_reap in
//    liveness.cpp): after the link comes back every node gets a whole TTL.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "cluster/redis_url.h"
#include "relay/cluster_link.h"

namespace pendra {

struct ClusterTimings {
  std::chrono::milliseconds heartbeat_interval{2000};  // how often the node refreshes its heartbeat
  std::chrono::milliseconds heartbeat_ttl{6000};       // how long a heartbeat lasts in the store
  std::chrono::milliseconds reap_interval{2000};       // how often dead nodes are looked for
  // A join's answer waits no longer; past it, with the link up, the link is
  // declared down (so that a join is answered from local counts only
  // across a declared outage, and reconciled when the link is back).
  std::chrono::milliseconds join_timeout{3000};
  std::chrono::milliseconds stall_timeout{3000};       // no reply for this long: the link is down
  std::chrono::milliseconds connect_timeout{3000};     // a connection attempt, set-up included
  std::chrono::milliseconds backoff_initial{100};      // first wait before reconnecting
  std::chrono::milliseconds backoff_max{5000};         // longest wait between attempts
  std::chrono::milliseconds resync_grace{12000};       // how long other nodes get to register again
  std::chrono::milliseconds tick{100};                 // the link's timer resolution
};

// A dead node's members are removed within this time after its last heartbeat.
inline constexpr std::chrono::milliseconds DEAD_NODE_BOUND =
    ClusterTimings{}.heartbeat_ttl + ClusterTimings{}.reap_interval;

// The bound on what waits for the store: frames and membership changes not
// yet handed to the connection. Each entry counts its frame's bytes plus
// CLUSTER_ENTRY_OVERHEAD_BYTES. An entry is always accepted into an empty
// queue, so a frame of any allowed size can pass.
inline constexpr std::uint64_t CLUSTER_QUEUE_LIMIT_BYTES = 64u << 20;
inline constexpr std::uint64_t CLUSTER_ENTRY_OVERHEAD_BYTES = 128;

struct ClusterOptions {
  ClusterTimings timings;
  std::uint64_t queue_limit_bytes = CLUSTER_QUEUE_LIMIT_BYTES;
  // Where the link's own lines go; by default the event log with connection
  // number 0. Called on the link's thread.
  std::function<void(std::string_view line)> log;
  // Told of an exception that escaped one of the link's handlers (the loop
  // goes on); by default a line on standard error, as for the workers.
  std::function<void(const char* what)> on_exception;
};

namespace detail {
class LinkCore;
}

// The link of a running node. Thread-safe as ClusterLink says.
class ClusterNode final : public ClusterLink {
 public:
  ClusterNode(std::unique_ptr<boost::asio::io_context> io, std::shared_ptr<detail::LinkCore> core,
              std::function<void(const char* what)> on_exception);
  // Closes the connections and ends the link's thread. After it returns no
  // ClusterEvents call is made; joins still waiting get done(nullopt). Must
  // not be called on the link's thread, from inside a ClusterEvents call or
  // under a lock a ClusterEvents call takes.
  ~ClusterNode() override;
  ClusterNode(const ClusterNode&) = delete;
  ClusterNode& operator=(const ClusterNode&) = delete;

  // This process's node id: 16 hex digits, random at each start.
  const std::string& node_id() const;
  // Whether the link to the store is up (connected and set up).
  bool connected() const;

  void join(const std::string& room, std::uint64_t conn_id, boost::asio::any_io_executor ex,
            std::function<void(std::optional<ClusterJoinCounts>)> done) override;
  bool leave(const std::string& room, std::uint64_t conn_id, bool tell_here) override;
  std::size_t remote_members(const std::string& room) const override;
  bool publish_frame(const std::string& room, std::uint64_t sender_conn_id,
                     std::shared_ptr<const std::string> frame) override;
  std::optional<std::size_t> depart(std::chrono::milliseconds bound) override;

 private:
  // Declared first so that it goes last: handlers still queued on the
  // loop hold the core.
  std::unique_ptr<boost::asio::io_context> io_;
  std::shared_ptr<detail::LinkCore> core_;
  std::thread thread_;
};

// Starts the link: picks a node id, starts the link's thread and starts
// connecting to `url` in the background (returns at once). `events` must
// outlive the returned node; its calls come on the link's thread. Never
// throws for an unreachable store: the link keeps trying and logs as above.
std::unique_ptr<ClusterNode> start_cluster(const RedisUrl& url, ClusterEvents& events, ClusterOptions options = {});

}  // namespace pendra
