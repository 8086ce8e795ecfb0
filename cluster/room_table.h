#pragma once
// The rooms this node shares: for each, the members the relay holds here,
// the view of the other nodes' members (RoomView), and the hold that keeps
// the room's notices and frames back while a join answer is on its way to
// the relay. Pure bookkeeping: no Redis, no event loop; time is passed in.
// Used on the link's thread only. What the relay is owed goes out through a
// RoomSink, in the order this table decides.
//
// One order per room: Redis orders every change of a room (its version), and
// this node's own joins are echoed on its channel like everyone else's, so
// the subscriber connection carries the room's changes and frames in that
// one order. What the relay is told follows it, this node's join answers
// included:
//  - The relay takes a joining member into its room only when the join's
//    answer has run (`done`, on the connection's own executor). A notice or
//    frame passed on before that misses the new member; one passed on after
//    reaches it. So from the moment a join is sent the room's notices and
//    frames wait here ("the hold").
//  - When the join's reply gives its version, the answer takes its place
//    among them: what came before it on Redis is passed on first (to the
//    members already there), then the answer, and what came after it waits
//    until the relay has taken the answer in (answer_taken). The reply and
//    the events come on different connections, so the answer also waits
//    until the view has reached its version (the join's own event, echoed
//    to this node, marks it): only then is all that came before it known.
//  - Two joins of this node into one room are answered one after the other,
//    in Redis's order, each once the one before was taken in: the second
//    then finds the first in the room and its count agrees.
//  - This node's own leaves: the relay lets the member go at once, and the
//    members that stay are told here (a kLeftHere delivery) when the
//    leave's event, which the leave script publishes to this node too,
//    comes in the room's order; or at once when no event will come. So a
//    join waiting here hears of a leave that Redis ran after it, and not of
//    one that Redis ran before it.
// A hold lasts at most until its time (then everything passes, in order)
// and holds at most ROOM_HOLD_BYTES of frames.
//
// Frames do not depend on the hold's bounds: each frame has its place in the
// room's order, a version, and a member whose join Redis ran at a later
// version is left out of it, whenever the relay took the member in. The
// place is the version the sender's node had reached when its device sent
// the frame (a join it had not applied was not answered yet, so the frame
// came first, whenever Redis ran the publish), and at most the version this
// node had read on its channel when the frame came (a frame read before a
// join's event was published before that join). Members answered without a
// known version (the link was down) get every frame.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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
#include "relay/cluster_link.h"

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
  // A notice or frame for some members only; null for every member.
  std::shared_ptr<const ClusterRecipients> to;
  // For a frame: the room's version it came after (RoomTable::frame).
  // Members whose joins Redis ran later do not get it.
  std::uint64_t after = 0;
};

// A join answer's version when it is not known (the join failed or timed
// out): it goes after everything held.
inline constexpr std::uint64_t UNKNOWN_VERSION = UINT64_MAX;

// Where the table's results go. Called on the link's thread.
class RoomSink {
 public:
  virtual ~RoomSink() = default;
  // The number of members of `room` on other nodes changed to `n`, or the
  // room's view reached `version` (FRAME_VERSION_UNKNOWN while the view is
  // not live). Always called before the deliveries that the change causes,
  // so that a device told of a new peer can send to it at once. A frame a
  // device here sends carries the version, as its place in the room's order.
  virtual void remote_count(const std::string& room, std::size_t n, std::uint64_t version) = 0;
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
  // The members still here are owed a peer_left for `conn_id`, which was
  // just removed. With `await_event` (its leave script was sent) the notice
  // waits for the event that removes it on Redis, in the room's order;
  // otherwise, or while the room's view is not live (no event can be placed
  // then), it is passed on now. Nothing for a room not held.
  void leave_here(const std::string& room, std::uint64_t conn_id, bool await_event);
  // The leave of `conn_id` will publish no event to this node (the member
  // was gone from Redis already, this node holds no other member there, or
  // the script's reply is lost): its notice, if still owed, is passed on now.
  void leave_settled(const std::string& room, std::uint64_t conn_id);
  // The link went down: every leave still owed is passed on now.
  void settle_leaves();
  // The member's join was answered from this node's own members (the link
  // was down): it was told of no member on another node. The next snapshot
  // of the room tells it of every one, and it is not told that members it
  // never heard of went.
  void answered_alone(const std::string& room, std::uint64_t conn_id);

  // The room's generation: changes whenever its view is reset, and a room
  // dropped and made again gets a new one, so that an answer to a request
  // made for an older one is not applied. nullopt when there is no room.
  std::optional<std::uint64_t> epoch(const std::string& room) const;
  bool live(const std::string& room) const;

  // A join of `room` was sent: holds the room for its answer, at least
  // until `until`. Returns the epoch to give to answered, or nullopt when
  // there is no room.
  std::optional<std::uint64_t> hold(const std::string& room, Clock::time_point until);
  // The join of member `conn_id` held for at `epoch` has its answer, at
  // Redis version `version` (UNKNOWN_VERSION when it has none): `post`
  // hands it to the relay, and must lead to answer_taken once the relay
  // took it in. `post` runs now or later, in the room's order, exactly once
  // (at once when the room or the epoch is gone). The hold lasts at least
  // until `until` from now on. With a known version, the member gets only
  // the frames that came after its join's event, from now until it leaves
  // or the link resyncs.
  void answered(const std::string& room, std::uint64_t epoch, std::uint64_t conn_id, std::uint64_t version,
                Clock::time_point until, std::function<void()> post);
  // The relay took in the answer last posted. Ignored for an older epoch.
  void answer_taken(const std::string& room, std::uint64_t epoch);
  // Releases every hold whose time is up by `now`.
  void release_due(Clock::time_point now);

  // A snapshot of `room`, requested at `epoch`, arrived.
  void snapshot(const std::string& room, std::uint64_t epoch, std::uint64_t version,
                const std::vector<std::string>& keys, std::size_t members);
  // A membership event published by another node's (or this node's) script.
  void event(const MembershipEvent& event);
  // A relay frame of another node for `room`, which came after the room's
  // version `after`: the lower of the version its sender's node had reached
  // when its device sent it, and heard() when its first piece came. It
  // reaches the members here whose joins are at or below that version, and
  // those answered without one.
  void frame(const std::string& room, std::shared_ptr<const std::string> frame,
             std::uint64_t after = FRAME_VERSION_UNKNOWN);
  // The highest version of the room's events read on this node's channel
  // (its own included) since the room was made here or resynced; 0 when
  // none or no room. Events come in Redis's order, so a frame read before
  // a join's event was ordered before that join.
  std::uint64_t heard(const std::string& room) const;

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
  // The same, with each node's member count there, without a copy; null
  // when no room. Valid until the table next changes.
  const std::map<std::string, std::size_t, std::less<>>* holders(const std::string& room) const;
  std::size_t local_count() const;
  std::vector<std::string> names() const;
  void clear();

 private:
  struct Room {
    explicit Room(const std::string& node) : view(node) {}
    std::unordered_set<std::uint64_t> local;  // this node's members, as the relay told
    // Members answered alone (answered_alone), waiting for the room's next
    // snapshot; and, from a resync's snapshot until its grace period ends,
    // those catching up: they hear of the members the others knew (kKnown)
    // and not of those that went.
    std::unordered_set<std::uint64_t> alone;
    std::vector<std::uint64_t> catching_up;
    RoomView view;
    std::uint64_t epoch = 0;
    // The hold: joins sent whose reply is not in, whether an answer is with
    // the relay, and what waits, in Redis's order (an answer, or a delivery
    // at the version the room had reached).
    std::size_t awaiting = 0;
    bool in_flight = false;
    struct Held {
      std::uint64_t version;
      RoomDelivery delivery;
      std::function<void()> post;  // set for an answer
    };
    std::deque<Held> held;
    std::size_t held_bytes = 0;
    Clock::time_point hold_until{};
    bool holding() const { return awaiting > 0 || in_flight || !held.empty(); }
    // The channel's version for the room (heard()), and the members here
    // answered at a known version, with that version: a frame heard before
    // it is not for them. `newest` is the highest of those versions, so
    // that a frame heard after every one of them costs one comparison.
    std::uint64_t heard = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> joined_at;  // conn_id, version
    std::uint64_t newest = 0;
  };
  using Rooms = std::unordered_map<std::string, Room>;

  Room& room_for(const std::string& name);
  void drop(Rooms::iterator it);
  // Passes on what may go: deliveries while no join reply is awaited,
  // answers one at a time. With `force`, everything, in order.
  void pump(const std::string& name, Room& room, bool force = false);
  // Count first, then the notices, or keeps them while the room is held.
  void pass(const std::string& name, Room& room, const std::vector<RoomNotice>& notices);
  void pass(const std::string& name, Room& room, std::vector<RoomDelivery> items);
  void keep(const std::string& name, Room& room, RoomDelivery d);
  // Leaves out of a frame the members whose joins came after it.
  static void address(const Room& room, RoomDelivery& d);

  const std::string self_;
  RoomSink& sink_;
  Rooms rooms_;
  std::unordered_set<std::string> holding_;  // rooms with answering > 0
  std::uint64_t next_epoch_ = 1;
};

}  // namespace pendra
