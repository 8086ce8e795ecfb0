#pragma once
// The history checker of the cluster tests: what every device of a run sent
// and received, with times, judged against what one relay would have told
// the same devices had it handled the same joins and leaves in one order.
//
// Pure: it reads a History and returns a Report; the workload that records
// a History against real nodes lives with the end-to-end tests
// (tests/e2e/history_workload.h). Times are milliseconds since the run's
// start, on the workload's one clock; the nodes' own log stamps (whole
// seconds) are turned into that clock before they get here.
//
// What it checks, per room:
// - One order. It searches for one order of the room's joins and leaves in
//   which every join's `members` is the count after it, and every member
//   present at a change received exactly one notice of it (`peer_joined`
//   with that join's count, `peer_left`), in that order, and nothing else.
//   A join answered after another device's join began may also have heard
//   of that earlier join, as on one relay, where a joiner's notices go out
//   after its reply. A device that stopped reading (it closed, or its node
//   was killed) may miss what came after its last message. An order must
//   respect real time: a join answered before another event began comes
//   before it.
// - Role. `first` exactly when `members` is 1; and, by time alone, no
//   device told `first` while another was certainly in the room.
// - Frames. Each frame reaches each device at most once, never its sender,
//   never a device of another room, never a device that certainly joined
//   after it was delivered, never a device whose identity differs from a
//   directed frame's target; every device that was certainly in the room
//   from before the frame was sent until `settle` after it receives it;
//   and every receiver sees each sender's frames in the order sent.
// A frame that its sender's node logged as not handed on to the other
// nodes is excused for the devices there: dropped at the documented bound,
// and said so.
// Declared outages (a node's log says its link to Redis is down, then up)
// excuse what a node may do while cut off: joins answered from its own
// counts, and frames lost, as long as some node logged a loss. They are
// reported as excused, never silently.

#include <cstddef>
#include <string>
#include <vector>

namespace pendra::test::history {

using Ms = double;  // milliseconds since the run's start

enum class Got {
  kJoined,      // {"action":"joined",...}: members, first
  kPeerJoined,  // members
  kPeerLeft,
  kPong,
  kFrame,       // sender, seq
  kOther,       // anything else: text kept in `text`
};

struct Received {
  Ms at = 0;
  Got kind = Got::kOther;
  int members = 0;
  bool first = false;
  int sender = -1;  // frames: the sending device's index
  int seq = -1;     // frames: the sender's sequence number, from 0
  std::string text;
};

struct Device {
  int node = 0;
  std::string room;
  Ms join_sent = -1;       // -1: never sent a join
  Ms joined_at = -1;       // its joined reply; -1 when none came
  Ms announce_sent = -1;   // -1: never announced; its identity is its own
  Ms identified_at = -1;   // the pong after its announce: its node knows it
  Ms left_at = -1;         // it closed, dropped, or its node was killed; -1: stayed
  // Sizes of this device's frames that its node logged as not handed on
  // to the other nodes (the queue toward Redis full, or the link down).
  std::vector<std::size_t> dropped_sizes;
  std::vector<Received> got;  // in the order received, until left_at
};

struct Sent {
  int sender = 0;
  int seq = 0;      // per sender, from 0
  Ms at = 0;
  bool directed = false;
  int target = -1;  // directed: the device whose identity it names; -1 for one nobody has
  std::size_t size = 0;
};

struct Outage {
  int node = 0;
  Ms from = 0, to = 0;  // declared down, declared up (the run's end when it never came back)
};

struct History {
  std::vector<Device> devices;
  std::vector<Sent> frames;
  std::vector<Outage> outages;
  std::vector<std::pair<int, Ms>> killed_nodes;  // (node, when)
  std::size_t logged_losses = 0;                 // node log lines that report lost frames
  Ms end = 0;
};

struct Options {
  Ms settle = 4000;           // a frame reaches a present device within this
  Ms outage_margin = 4000;    // around a declared outage, what it excuses
  std::size_t search_budget = 300000;  // steps of the order search per room
};

struct Report {
  std::vector<std::string> violations;
  std::vector<std::string> excused;  // what a declared outage or a killed node excuses
  std::size_t rooms = 0, rooms_ordered = 0, joins = 0, leaves = 0, firsts = 0;
  std::size_t frames = 0, deliveries = 0, required_deliveries = 0;

  bool ok() const { return violations.empty(); }
  // Counts, then every violation and every excuse, one a line.
  std::string describe(std::size_t max_lines = 40) const;
};

Report check(const History& history, const Options& options = {});

// What every device of `room` sent and was told (frames left out), one
// device a line, for reading a violation by hand.
std::string dump_room(const History& history, const std::string& room);

}  // namespace pendra::test::history
