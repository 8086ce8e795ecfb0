#pragma once
// One node's view of the members other nodes hold in one room, kept from the
// snapshot a join script returns and the membership events that follow it.
// Pure bookkeeping, used on the link's thread only; every change returns the
// notices the local members are owed.
//
// Why snapshot plus versioned events: the join script runs on the command
// connection and returns the room's whole member list; events arrive on the
// subscriber connection. From the moment the first join script of this node
// ran, every later change of the room is published to this node (the store
// then counts the node as a holder), but an event may be read before the
// snapshot's reply. Every script that changes a room increments the room's
// version and puts it in its event, and the snapshot carries the version it
// was taken at. So: until the snapshot is in, events are kept ("early");
// then events at or below the snapshot's version are already in it and are
// dropped, and the later ones are applied in order. Once live, an event at
// or below the current version is stale and ignored.
//
// Resync: after the link to the store came back (the store may have
// restarted empty) or this node found it had been declared dead, everything
// known moves to a "stale" set and a fresh snapshot is taken. Keys in the new
// snapshot or later events that were stale come back silently (their devices
// never left); new keys are announced; keys still stale when the grace
// period ends (expire_stale) were lost meanwhile and are announced as left.
// Stale keys still count as members and still receive frames until then.
//
// This node's own leaves: the relay takes the member out at once (frames to
// it stop), but the members that stay here hear of it at the leave's place
// in the room's order, like every other node's members. The leave script
// publishes its event to this node too, on the same channel as everything
// else of the room; a leave "owed" (owe_leave) turns into a kLeftHere notice
// when its event is applied, or when the link learns that no event will
// come (settle_leave, settle_leaves).
//
// When this node's last member of the room leaves, the link drops the whole
// view: the store stops sending it the room's events from that leave on, and
// a later join starts a fresh view from its own snapshot.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cluster/cluster_protocol.h"

namespace pendra {

// What the local members of the room are to be told.
struct RoomNotice {
  // kLeftHere: a member of this node left, and the members still here are
  // told now, at its leave's place in the room's order. kKnown: a member of
  // another node that this node's members were told of already (it came
  // back after a resync, or the join that made the view counted it): only
  // a member that was told of none of them, having joined while the link
  // was down, is owed a peer_joined for it.
  enum class Kind { kJoined, kLeft, kLeftHere, kKnown };
  Kind kind;
  // kJoined, kKnown: members after; kLeft: how many devices left;
  // kLeftHere: the conn_id of the member that left.
  std::uint64_t value;

  friend bool operator==(const RoomNotice&, const RoomNotice&) = default;
};

class RoomView {
 public:
  // `self` is this node's id: its own keys are never counted.
  explicit RoomView(std::string self) : self_(std::move(self)) {}

  bool live() const { return live_; }
  // Waiting for the snapshot of a resync (not a fresh view's first).
  bool resyncing() const { return resyncing_; }
  std::uint64_t version() const { return version_; }
  // Members on other nodes: known plus stale.
  std::size_t remote_count() const { return remote_.size() + stale_.size(); }
  // The other nodes holding members of the room (known or stale), each once.
  const std::map<std::string, std::size_t, std::less<>>& nodes() const { return nodes_; }

  // Takes the snapshot `keys` (every member key of the room, this node's
  // included) taken at `version` with `members_total` members, when not live;
  // then the kept events newer than it. Returns the notices: kKnown for
  // every key of a fresh view, or for a resync kKnown for the keys back and
  // kJoined for the newly seen ones; then those of the kept events.
  std::vector<RoomNotice> apply_snapshot(std::uint64_t version, const std::vector<std::string>& keys,
                                         std::size_t members_total);

  // One membership event of this room. Kept when not live; applied when
  // newer than the view. Keys of this node are ignored.
  std::vector<RoomNotice> apply_event(const MembershipEvent& event);

  // Everything known becomes stale, the view waits for a new snapshot.
  void reset_for_resync();

  // The grace period after a resync ended: stale keys have left.
  std::vector<RoomNotice> expire_stale();

  // This node's member `conn_id` (key `key`) left; its leave's event is on
  // its way. Its notice comes from the event that removes the key.
  void owe_leave(std::string key, std::uint64_t conn_id);
  // No event will remove `key` (or none can be waited for): its notice, if
  // still owed.
  std::vector<RoomNotice> settle_leave(const std::string& key);
  // The notices of every leave still owed.
  std::vector<RoomNotice> settle_leaves();

 private:
  bool own(std::string_view key) const;
  void add_node(std::string_view key);
  void drop_node(std::string_view key);
  void apply_live(const MembershipEvent& event, std::vector<RoomNotice>& out);
  static void announce(std::size_t back, std::size_t fresh, std::uint64_t after, std::vector<RoomNotice>& out);

  std::string self_;
  bool live_ = false;
  bool resyncing_ = false;
  std::uint64_t version_ = 0;
  std::unordered_set<std::string> remote_;
  std::unordered_set<std::string> stale_;
  std::map<std::string, std::size_t, std::less<>> nodes_;  // node -> keys in remote_ and stale_
  std::vector<MembershipEvent> early_;
  std::unordered_map<std::string, std::uint64_t> owed_;  // this node's keys whose leave is awaited -> conn_id
};

}  // namespace pendra
