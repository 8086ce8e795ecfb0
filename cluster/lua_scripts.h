#pragma once
// The scripts that change the shared membership. Each runs as one atomic step
// on the store and publishes its event in that same step, so no node can see
// a state without its event or an event without its state.
//
// Data (see cluster_protocol.h for the names):
//   pendra:room:<room>        hash  member key -> node id
//   pendra:holders:<room>     hash  node id -> its members in the room, so
//                             that a join or leave tells the holding nodes
//                             in a cost that does not grow with the room
//   pendra:ver:<room>         room version, incremented with every event;
//                             never deleted, so a room emptied and filled
//                             again keeps counting up
//   pendra:node:<node>:rooms  set   rooms the node may hold members in
//   pendra:nodes              set   nodes registered (reaped when dead)
//   pendra:alive:<node>       heartbeat, expires after the TTL
// An event goes to "pendra:ch:<node>" of every node holding members of the
// room after the change, except the node whose own members changed; a join's
// event goes to its own node too, which so hears its joins in the room's one
// order among the other changes and frames (see room_table.h). Every
// key a script touches is passed in KEYS; a script builds only channel
// names. A node enters "pendra:nodes" only while its heartbeat exists.

#include <string_view>

namespace pendra {

enum class Script {
  // KEYS: nodes, alive:<node>. ARGV: node, ttl ms.
  // Refreshes the heartbeat. Returns 1 if it was still there, 0 if it had
  // expired (the node may have been reaped meanwhile).
  kHeartbeat,
  // KEYS: room, ver, node rooms, nodes, holders, alive:<node>. ARGV: node,
  // member key, room, "1" for the member list. Adds the member. Returns
  // {version, members before, members after, member keys or {}, the other
  // nodes holding members before it}. Joining twice changes nothing and
  // publishes nothing.
  kJoin,
  // KEYS: room, ver, node rooms, holders. ARGV: node, member key, room.
  // Removes the member, and the room from the node's rooms when it was the
  // node's last there. Returns 1.
  kLeave,
  // KEYS: room, ver, node rooms, nodes, holders, alive:<node>. ARGV: node,
  // room, member keys... Makes the node's members of the room exactly those
  // given, publishing one event with the differences. Returns {version,
  // members, member keys}.
  kSync,
  // KEYS: node rooms, then room, ver, holders of each room to leave. ARGV:
  // node, those rooms... Removes the node's members from them. Returns the
  // number removed.
  kPrune,
  // KEYS: nodes, alive:<dead>, dead's rooms, then room, ver, holders of each
  // of its rooms. ARGV: dead node, this node, those rooms...
  // Removes the dead node's members, publishing a "left" event per room,
  // and the node itself once none of its rooms is left. Returns {1,
  // removed} when it removed the node, {0, removed} when rooms remain (added
  // since they were read), {-1, 0} when the node has a heartbeat again or
  // was removed by another node already.
  kReap,
  // KEYS: alive:<node>... Returns each one's PTTL (-2 when missing).
  kPeek,
  // KEYS: nodes, alive:<node>, node rooms, then room, ver, holders of each
  // of its rooms. ARGV: node, those rooms...
  // For a node about to exit: removes every member of the node from those
  // rooms, publishing a "left" event per room, and the node itself (its
  // heartbeat, its room set, its entry in "nodes"), as a reap of it would.
  // Returns the number of members removed.
  kDepart,
};
inline constexpr int SCRIPT_COUNT = 8;

// The Lua text of a script.
std::string_view script_body(Script script);

}  // namespace pendra
