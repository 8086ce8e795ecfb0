#pragma once
// The rooms this node shares: for each, the members the relay holds here,
// the view of the other nodes' members (RoomView), and the hold that keeps
// the room's notices and frames back while a join answer is on its way to
// the relay. Pure bookkeeping: no Redis, no event loop; time is passed in.
// Used on the link's thread only. What the relay is owed goes out through a
// RoomSink, in the order this table decides.
//
// Why a hold: the relay takes a joining member into its room only when the
// join's `done` runs, on the connection's own executor, some time after the
// link answered. A notice or frame of the room passed to the relay before
// that would miss the new member: a device that joined on another node right
// after this join's script would never be announced to it. Its event can
// even arrive (on the subscriber connection) before this join's reply (on
// the command connection). So from the moment the join is sent until `done`
// has run, the room's notices and frames wait here, in order, up to a set
// time and at most ROOM_HOLD_BYTES of frames.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cluster/cluster_protocol.h"
#include "cluster/room_view.h"

namespace pendra {

// How long, and for how many frame bytes, a room's events wait for the relay
// to take in a join answer; beyond either, they are passed on anyway.
inline constexpr std::chrono::seconds ROOM_HOLD_TIME{1};
inline constexpr std::size_t ROOM_HOLD_BYTES = 8u << 20;

// One thing the local members of a room are owed: a notice, or (when
// `frame` is set) a relay frame from another node.
struct RoomDelivery {
  RoomNotice notice{RoomNotice::Kind::kJoined, 0};
  std::shared_ptr<const std::string> frame;
};

// Where the table's results go. Called on the link's thread.
class RoomSink {
 public:
  virtual ~RoomSink() = default;
  // The number of members of `room` on other nodes changed to `n`. Always
  // called before the deliveries that the change causes, so that a device
  // told of a new peer can send to it at once.
  virtual void remote_count(const std::string& room, std::size_t n) = 0;
  // Passes `items` of `room` to the relay, in order.
  virtual void deliver(const std::string& room, std::vector<RoomDelivery> items) = 0;
  // A frame of another node arrived for a room that has no member here any
  // more (its sender had not yet heard that the last one left): it is
  // dropped, and the sink says so.
  virtual void frame_without_room(const std::string& room, std::shared_ptr<const std::string> frame) = 0;
};

class RoomTable {
 public:
  using Clock = std::chrono::steady_clock;

  RoomTable(std::string self, RoomSink& sink) : self_(std::move(self)), sink_(sink) {}

  // Records the relay's member `conn_id` of `room` (making the room when
  // new). Returns whether the room's view still needs its first snapshot.
  bool add_local(const std::string& room, std::uint64_t conn_id);
  // Forgets the member. Returns true when it was the room's last here: the
  // room is then dropped (its count set to 0, what it held discarded).
  bool remove_local(const std::string& room, std::uint64_t conn_id);

  // The room's generation: changes whenever its view is reset, and a room
  // dropped and made again gets a new one, so that an answer to a request
  // made for an older one is not applied. nullopt when there is no room.
  std::optional<std::uint64_t> epoch(const std::string& room) const;
  bool live(const std::string& room) const;

  // Starts (or joins) a hold on `room` for one join answer, lasting at least
  // until `until`. Returns the epoch to give to answer_taken, or nullopt
  // when there is no room.
  std::optional<std::uint64_t> hold(const std::string& room, Clock::time_point until);
  // Makes the room's hold at `epoch` last at least until `until`.
  void extend(const std::string& room, std::uint64_t epoch, Clock::time_point until);
  // One join answer was taken in by the relay; the last one releases the
  // hold. Ignored for an older epoch.
  void answer_taken(const std::string& room, std::uint64_t epoch);
  // Releases every hold whose time is up by `now`.
  void release_due(Clock::time_point now);

  // A snapshot of `room`, requested at `epoch`, arrived.
  void snapshot(const std::string& room, std::uint64_t epoch, std::uint64_t version,
                const std::vector<std::string>& keys, std::size_t members);
  // A membership event published by another node's (or this node's) script.
  void event(const MembershipEvent& event);
  // A relay frame of another node for `room`.
  void frame(const std::string& room, std::shared_ptr<const std::string> frame);

  // The link came back: rooms with no member here are dropped, holds are
  // released, every view waits for a fresh snapshot under a new epoch.
  // Returns the rooms kept, with their epochs and their local members.
  struct Kept {
    std::string room;
    std::uint64_t epoch;
    std::vector<std::uint64_t> members;
  };
  std::vector<Kept> begin_resync();
  // The grace period after a resync ended: members still stale have left.
  void expire_stale();
  // Replaces every room's local members with `members` (room, conn_id).
  // Returns how many were recorded.
  std::size_t reset_locals(const std::vector<std::pair<std::string, std::uint64_t>>& members);

  // The other nodes holding members of `room`, each once; empty when none or
  // no room.
  std::vector<std::string> nodes(const std::string& room) const;
  std::size_t local_count() const;
  std::vector<std::string> names() const;
  void clear();

 private:
  struct Room {
    explicit Room(const std::string& node) : view(node) {}
    std::unordered_set<std::uint64_t> local;  // this node's members, as the relay told
    RoomView view;
    std::uint64_t epoch = 0;
    std::size_t answering = 0;  // join answers on their way to the relay
    Clock::time_point hold_until{};
    std::vector<RoomDelivery> held;
    std::size_t held_bytes = 0;
  };
  using Rooms = std::unordered_map<std::string, Room>;

  Room& room_for(const std::string& name);
  void drop(Rooms::iterator it);
  void release(const std::string& name, Room& room);
  // Count first, then the notices, or keeps them while the room is held.
  void pass(const std::string& name, Room& room, const std::vector<RoomNotice>& notices);

  const std::string self_;
  RoomSink& sink_;
  Rooms rooms_;
  std::unordered_set<std::string> holding_;  // rooms with answering > 0
  std::uint64_t next_epoch_ = 1;
};

}  // namespace pendra
