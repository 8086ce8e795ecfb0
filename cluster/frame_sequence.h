#pragma once
// The numbers that let a node notice frames of other nodes that never
// reached it (see FrameBatch in cluster_protocol.h). Pure; the link's
// thread.
//
// A sender numbers the frames it sends to each other node 1, 2, 3, ...; a
// receiver keeps, for each sending node, the highest number it has seen,
// and a number that skips some counts the skipped ones as lost. Node ids are
// new at every start, so a restarted node starts again from 1 under a new
// id. A number at or below the highest seen (which one connection to Redis
// never delivers) is taken as it is and counts nothing.
//
// A gap shows only when a later frame arrives. So that frames lost at the
// end of a burst are counted too, the sender also publishes, with every
// heartbeat, the number of the last frame it has handed to the connection
// for each node (a mark), on the connection that carries the frames, after
// them: a receiver that has not seen that number by then never will. A mark
// is published for MARK_REPEATS heartbeats after it last moved, so that a
// receiver whose subscriber connection was stalled or replaced meanwhile
// (which takes a few seconds to notice) still gets one.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pendra {

class FrameSequence {
 public:
  static constexpr int MARK_REPEATS = 5;

  // The number of the next frame this node sends to `node`, the first of
  // `count` consecutive ones.
  std::uint64_t next_for(std::string_view node, std::uint64_t count = 1) {
    std::uint64_t& last = numbered_[std::string(node)];
    const std::uint64_t first = last + 1;
    last += count;
    return first;
  }
  // Frame `sequence` for `node` (its first piece), and every frame before
  // it, is with the connection.
  void handed(const std::string& node, std::uint64_t sequence) {
    Mark& m = handed_[node];
    if (sequence > m.sequence) {
      m.sequence = sequence;
      m.repeats = MARK_REPEATS;
    }
  }
  // The marks to publish now: for each node, the last frame handed to the
  // connection, while it moved within the last MARK_REPEATS calls.
  std::vector<std::pair<std::string, std::uint64_t>> take_marks() {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (auto& [node, m] : handed_) {
      if (m.repeats == 0) continue;
      --m.repeats;
      out.emplace_back(node, m.sequence);
    }
    return out;
  }

  // Frames numbered `sequence` on (`count` of them) came from `node`.
  // Returns how many frames of that node before them never arrived.
  std::uint64_t arrived(std::string_view node, std::uint64_t sequence, std::uint64_t count = 1) {
    std::uint64_t& last = seen_[std::string(node)];
    const std::uint64_t missing = sequence > last + 1 ? sequence - last - 1 : 0;
    const std::uint64_t newest = sequence + (count > 0 ? count - 1 : 0);
    if (newest > last) last = newest;
    return missing;
  }

  // `node` says it has sent up to `sequence`. Returns how many of those
  // never arrived.
  std::uint64_t marked(std::string_view node, std::uint64_t sequence) {
    std::uint64_t& last = seen_[std::string(node)];
    const std::uint64_t missing = sequence > last ? sequence - last : 0;
    if (sequence > last) last = sequence;
    return missing;
  }

  // `node` has gone (found dead): its numbers are no longer needed.
  void forget(std::string_view node) {
    numbered_.erase(std::string(node));
    handed_.erase(std::string(node));
    seen_.erase(std::string(node));
  }

 private:
  struct Mark {
    std::uint64_t sequence = 0;  // handed to the connection
    int repeats = 0;             // marks still to publish
  };
  std::unordered_map<std::string, std::uint64_t> numbered_;  // by receiving node
  std::unordered_map<std::string, Mark> handed_;             // by receiving node
  std::unordered_map<std::string, std::uint64_t> seen_;      // by sending node
};

}  // namespace pendra
