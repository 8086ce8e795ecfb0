#pragma once
// Rooms shared with other relay nodes. The relay reaches the other nodes only
// through ClusterLink, and the other nodes reach the relay only through
// ClusterEvents; relay/ knows nothing of how the nodes talk (the
// implementation lives in cluster/). In single-node mode there is no link and
// the relay behaves exactly as it does without one.
//
// Member keys: a member is named across nodes by its node's id and its
// conn_id on that node. A node's own members are known by conn_id alone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace pendra {

// Member counts of one room over every node, as one atomic join saw them.
struct ClusterJoinCounts {
  std::size_t members_before = 0;  // 0 means the joining device is "first"
  std::size_t members_after = 0;
};

// Which of this node's members of a room a notice from the link is for:
// every member but those listed, or with `only` just those listed. After an
// outage the members differ in what they were told, and each is brought to
// the shared room by the notices it lacks.
struct ClusterRecipients {
  bool only = false;
  std::vector<std::uint64_t> listed;

  bool includes(std::uint64_t conn_id) const {
    bool found = false;
    for (std::uint64_t id : listed) found = found || id == conn_id;
    return found == only;
  }
};

// Runs `wake` on `ex` once the batch of input the calling thread is handling
// ends (a device's read: the relay may publish many frames from it), or soon
// when it handles none. The link wakes its thread this way when frames come
// in: once for the whole batch, which it then sends together, where waking
// at the first frame would have it send them a few at a time. Any thread.
void wake_after_input(boost::asio::any_io_executor ex, std::function<void()> wake);

// What the relay asks of the other nodes. Every operation returns at once and
// never blocks the calling thread on the network; work that waits for the
// shared store is queued inside the link, within a bound.
class ClusterLink {
 public:
  virtual ~ClusterLink() = default;

  // Adds this node's member `conn_id` to `room` in one atomic step on the
  // shared store, tells the other nodes (their members get peer_joined), and
  // calls `done` on `ex` with the room's counts over every node. `done` gets
  // nullopt when the store cannot be reached or does not answer in time: the
  // relay then counts the members it holds itself. `done` is called exactly
  // once.
  virtual void join(const std::string& room, std::uint64_t conn_id, boost::asio::any_io_executor ex,
                    std::function<void(std::optional<ClusterJoinCounts>)> done) = 0;

  // Removes the member in one atomic step and tells the other nodes (their
  // members get peer_left). Fire and forget. The caller has taken the
  // member out of its room already, so frames stop reaching it at once.
  //
  // With `tell_here`, this node's members of the room get their peer_left
  // through ClusterEvents::peer_left_here, at the leave's place in the
  // order the store gave the room's joins and leaves (a join waiting here
  // that the store ran first hears of the leave; one it ran after does
  // not); the caller must not tell them itself. Returns false when the link
  // does not share `room`: the caller then tells them. Without `tell_here`
  // nobody here is told (a member whose join was never answered).
  virtual bool leave(const std::string& room, std::uint64_t conn_id, bool tell_here) = 0;

  // The number of members of `room` on other nodes, as this node last
  // heard. Cheap and thread-safe: called for every relayed frame, possibly
  // under the registry lock.
  virtual std::size_t remote_members(const std::string& room) const = 0;

  // Sends a relay frame, byte for byte, to the room's members on other nodes
  // (each node picks the recipients among its own members, matching a
  // directed frame's target there). Frames of one sender arrive in the order
  // they were published. Called only when remote_members(room) > 0. Returns
  // false when the frame was dropped (the queue toward the store is full or
  // the link is down); the caller logs that.
  virtual bool publish_frame(const std::string& room, std::uint64_t sender_conn_id,
                             std::shared_ptr<const std::string> frame) = 0;

  // For a node about to exit: removes every member of this node in one
  // atomic step on the shared store and tells the other nodes (their
  // members get one peer_left per device at once, instead of when the
  // node's heartbeat has expired). From then on the link hands nothing more
  // to the store. The one call here that blocks: it waits until the store
  // answered or `bound` passed, and returns the number of members removed,
  // or nullopt when the link was down or the answer did not come in time.
  // Must not be called on a worker thread.
  virtual std::optional<std::size_t> depart(std::chrono::milliseconds bound) = 0;
};

// What the other nodes cause on this one. Implemented by the relay; called
// by the link from its own thread (any thread); every call takes the
// registry lock itself, so the link must not hold a lock of its own that a
// relay thread could hold while calling the link.
class ClusterEvents {
 public:
  virtual ~ClusterEvents() = default;

  // A device joined `room` on another node; `members_after` counts every
  // node. The local members of the room among `to` get peer_joined.
  virtual void remote_peer_joined(const std::string& room, std::size_t members_after,
                                  const ClusterRecipients& to) = 0;

  // `count` devices left `room` on other nodes (one for a leave, more when a
  // dead node's members are cleaned up). The local members among `to` get
  // one peer_left per device.
  virtual void remote_peer_left(const std::string& room, std::size_t count, const ClusterRecipients& to) = 0;

  // `conn_id`, a member of this node, left `room` (it is out of the
  // registry already) and its leave has come in the room's order: the
  // members here now get peer_left.
  virtual void peer_left_here(const std::string& room, std::uint64_t conn_id) = 0;

  // A relay frame from a member of `room` on another node: delivered to the
  // local members among `to` that it is meant for, and logged. A member
  // whose join the store ran after the frame is not among `to`.
  virtual void remote_frame(const std::string& room, std::shared_ptr<const std::string> frame,
                            const ClusterRecipients& to) = 0;

  // Runs `deliveries` (calls of the above, for the frames of one message
  // from another node); what they cause (the lines they log, the wake-ups
  // of the recipients' writers) may be held back until all are made.
  virtual void remote_batch(const std::function<void()>& deliveries) { deliveries(); }

  // A relay frame from another node for `room` that reached no member here:
  // the room had none left when it came. Logged.
  virtual void remote_frame_dropped(const std::string& room, std::shared_ptr<const std::string> frame) = 0;

  // Every (room, conn_id) this node holds, to register again after the link
  // to the store came back.
  virtual std::vector<std::pair<std::string, std::uint64_t>> local_members() = 0;
};

}  // namespace pendra
