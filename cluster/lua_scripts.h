#pragma once
// The scripts that change the shared membership. Each runs as one atomic step
// on the store and publishes its event in that same step, so no node can see
// a state without its event or an event without its state.
//
// Data (see cluster_protocol.h for the names):
//   pendra:room:<room>        hash  member key -> node id
//   pendra:ver:<room>         room version, incremented with every event;
//                             never deleted, so a room emptied and filled
//                             again keeps counting up
//   pendra:node:<node>:rooms  set   rooms the node may hold members in
//   pendra:nodes              set   nodes registered (reaped when dead)
//   pendra:alive:<node>       heartbeat, expires after the TTL
// An event goes to "pendra:ch:<node>" of every node holding members of the
// room after the change, except the node whose own members changed.

#include <string_view>

namespace pendra {

enum class Script {
  // KEYS: nodes, alive:<node>. ARGV: node, ttl ms.
  // Refreshes the heartbeat. Returns 1 if it was still there, 0 if it had
  // expired (the node may have been reaped meanwhile).
  kHeartbeat,
  // KEYS: room, ver, node rooms, nodes. ARGV: node, member key, room, "1" for
  // the member list. Adds the member. Returns {version, members before,
  // members after, member keys or {}}. Joining twice changes nothing and
  // publishes nothing.
  kJoin,
  // KEYS: room, ver, node rooms. ARGV: node, member key, room, "1" when the
  // node has no other member there. Removes the member. Returns 1.
  kLeave,
  // KEYS: room, ver, node rooms, nodes. ARGV: node, room, member keys...
  // Makes the node's members of the room exactly those given, publishing one
  // event with the differences. Returns {version, members, member keys}.
  kSync,
  // KEYS: node rooms. ARGV: node, rooms the node holds...
  // Removes the node's members from every other room it was in. Returns the
  // number removed.
  kPrune,
  // KEYS: nodes. ARGV: node.
  // Removes every registered node whose heartbeat expired, with its members,
  // publishing a "left" event per room. Returns {node, members removed, ...}
  // for the nodes this call removed (another node's call finds none left).
  kReap,
  // KEYS: nodes, alive:<node>, node rooms. ARGV: node.
  // For a node about to exit: removes every member of the node from every
  // room it holds, publishing a "left" event per room, and the node itself
  // (its heartbeat, its room set, its entry in "nodes"), as a reap of it
  // would. Returns the number of members removed.
  kDepart,
};
inline constexpr int SCRIPT_COUNT = 7;

// The Lua text of a script.
std::string_view script_body(Script script);

}  // namespace pendra
