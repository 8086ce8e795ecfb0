#pragma once
// The queue toward Redis: the one part of the link that every thread
// touches. The relay's threads append joins, leaves and frames (push) and
// read the remote member counts (RemoteCounts::get); the link's thread takes
// the entries out in order and writes the counts. Everything here is
// guarded by a short leaf mutex (nothing is called under it) or is atomic.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "relay/cluster_link.h"

namespace pendra {

using LinkClock = std::chrono::steady_clock;

// A join waiting for its answer. Answered exactly once, by whichever comes
// first: the script's reply, the timeout, the link dropping, or at once when
// the link is known to be down. Any thread may answer.
struct JoinWait {
  std::string room;
  std::uint64_t conn_id = 0;
  boost::asio::any_io_executor ex;
  std::function<void(std::optional<ClusterJoinCounts>)> done;
  LinkClock::time_point deadline;
  std::atomic<bool> answered{false};
  // The room table's hold taken when the join was sent, by its epoch (the
  // link's thread only).
  std::optional<std::uint64_t> hold_epoch;
  // The answer has its place in the room table's order, or Redis has
  // answered and the other nodes' acknowledgements are awaited (link's
  // thread).
  bool placed = false;
  bool replied = false;

  // Runs `done` on `ex`, then `after` there too, unless answered already.
  void answer(std::optional<ClusterJoinCounts> counts, std::function<void()> after = nullptr);
};

// One request of the relay, queued for the link's thread. Frames and
// membership changes share the queue, so a device's frames and its leave
// reach the store in the order the relay made them.
struct Entry {
  enum class Kind : std::uint8_t { kFrame, kJoin, kLeave };
  Kind kind = Kind::kFrame;
  std::string room;
  std::uint64_t conn_id = 0;
  bool tell_here = false;  // a leave: this node's members of the room are told through the link
  std::shared_ptr<const std::string> frame;
  std::uint64_t version = 0;  // a frame: the room's version here when it was sent (RemoteCounts)
  std::shared_ptr<JoinWait> wait;
  std::uint64_t bytes = 0;
};

// remote_members() for every thread, with the room's version this node has
// applied (FRAME_VERSION_UNKNOWN while its view is not live): atomics per
// four-digit code (the relay's rooms), a locked map for any other code.
// Written by the link's thread only; the lock is a leaf.
class RemoteCounts {
 public:
  std::size_t get(std::string_view room) const;
  std::uint64_t version(std::string_view room) const;
  void set(std::string_view room, std::size_t n, std::uint64_t version);

 private:
  static int index(std::string_view room);
  std::array<std::atomic<std::uint32_t>, 10000> four_digit_{};
  std::array<std::atomic<std::uint64_t>, 10000> four_digit_version_{};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::pair<std::size_t, std::uint64_t>> other_;
};

// The FIFO between the relay's threads and the link's thread, bounded in
// bytes. Entries taken out by the link's thread still count in the bound
// until the link reports them done (they are then in the connection's
// output buffer, or dropped).
class LinkQueue {
 public:
  // `wake` is called (outside the lock, on the pushing thread) when the
  // queue goes from idle to having work; it must post the link's drain.
  LinkQueue(std::uint64_t limit_bytes, std::function<void()> wake)
      : limit_(limit_bytes), wake_(std::move(wake)) {}

  // Any thread. Appends `e`. A frame is refused (false) while frames are not
  // accepted (the link is down) or when it would pass the bound; an entry
  // always enters an empty queue. Joins and leaves are always accepted.
  bool push(Entry e);

  // ---- the link's thread ----

  // Frames are accepted only while the link is up.
  void accept_frames(bool on);

  // Settles `done_bytes` of entries handled, then moves every queued entry
  // to the back of `into`. Returns false (and marks the queue idle, so that
  // the next push wakes the link) when there was none.
  bool take(std::deque<Entry>& into, std::uint64_t done_bytes);
  // Settles `done_bytes` without taking.
  void settle(std::uint64_t done_bytes);

  // The link dropped: refuses frames from now on, removes every frame
  // queued here and in `taken` (counted in `lost`), and returns every join
  // still waiting for its answer (to be answered from local counts).
  std::vector<std::shared_ptr<JoinWait>> drop_frames(std::deque<Entry>& taken, std::uint64_t& lost);

  // The link stops for good: empties the queue and `taken`, and returns
  // every join waiting.
  std::vector<std::shared_ptr<JoinWait>> close(std::deque<Entry>& taken);

  // The joins whose deadline passed by `now` (or already answered), in
  // deadline order.
  std::vector<std::shared_ptr<JoinWait>> expired_waits(LinkClock::time_point now);

 private:
  const std::uint64_t limit_;
  const std::function<void()> wake_;
  std::mutex mutex_;
  std::deque<Entry> entries_;
  std::uint64_t bytes_ = 0;  // entries here and taken, not yet settled
  bool drain_posted_ = false;
  bool accepting_frames_ = false;
  std::deque<std::shared_ptr<JoinWait>> waits_;  // by deadline, for the timeout
};

}  // namespace pendra
