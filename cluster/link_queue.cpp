/*
 * Carries requests from many threads to one draining thread through a mutex-guarded FIFO, and
 * keeps per-room counts that can be read without a lock for four-digit rooms. A push wakes the
 * drainer, which calls take() until it returns false. Bytes stay charged against the limit after
 * an entry is taken, until take() or settle() reports them done. Join waits are tracked beside the
 * entries, and handed back to the caller instead of being answered under the lock.
 */
#include "cluster/link_queue.h"

#include <boost/asio/post.hpp>

#include "cluster/cluster_protocol.h"

namespace pendra {

void JoinWait::answer(std::optional<ClusterJoinCounts> counts, std::function<void()> after) {
  // The exchange lets one caller through, so a reply racing a timeout cannot run or move `done`
  // twice.
  if (answered.exchange(true)) return;
  auto run = [done = std::move(done), counts, after = std::move(after)]() mutable {
    done(counts);
    if (after) after();
  };
  if (ex) {
    boost::asio::post(ex, std::move(run));
  } else {
    run();
  }
}

std::size_t RemoteCounts::get(std::string_view room) const {
  if (int i = index(room); i >= 0) return four_digit_[i].load(std::memory_order_acquire);
  std::lock_guard lock(mutex_);
  auto it = other_.find(std::string(room));
  return it == other_.end() ? 0 : it->second.first;
}

std::uint64_t RemoteCounts::version(std::string_view room) const {
  if (int i = index(room); i >= 0) return four_digit_version_[i].load(std::memory_order_acquire);
  std::lock_guard lock(mutex_);
  auto it = other_.find(std::string(room));
  return it == other_.end() ? FRAME_VERSION_UNKNOWN : it->second.second;
}

void RemoteCounts::set(std::string_view room, std::size_t n, std::uint64_t version) {
  if (int i = index(room); i >= 0) {
    // The version goes first: a reader that sees the new count and then asks for the version gets
    // this one or a later one.
    four_digit_version_[i].store(version, std::memory_order_release);
    four_digit_[i].store(static_cast<std::uint32_t>(n), std::memory_order_release);
    return;
  }
  std::lock_guard lock(mutex_);
  if (n == 0) {
    other_.erase(std::string(room));
  } else {
    other_[std::string(room)] = {n, version};
  }
}

// Slot of a four-digit code, "0042" giving 42; -1 sends other codes to the locked map.
int RemoteCounts::index(std::string_view room) {
  if (room.size() != 4) return -1;
  int v = 0;
  for (char c : room) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool LinkQueue::push(Entry e) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (e.kind == Entry::Kind::kFrame) {
      if (!accepting_frames_) return false;
      // An empty queue takes a frame of any size, or one larger than the limit could never pass.
      // With limit 100, a 150-byte frame enters at 0, and the next is refused until it is settled.
      if (bytes_ > 0 && bytes_ + e.bytes > limit_) return false;
    }
    bytes_ += e.bytes;
    if (e.wait && !e.wait->answered.load(std::memory_order_relaxed)) waits_.push_back(e.wait);
    entries_.push_back(std::move(e));
    if (!drain_posted_) {
      drain_posted_ = true;
      wake = true;
    }
  }
  if (wake) wake_();
  return true;
}

void LinkQueue::accept_frames(bool on) {
  std::lock_guard lock(mutex_);
  accepting_frames_ = on;
}

bool LinkQueue::take(std::deque<Entry>& into, std::uint64_t done_bytes) {
  std::lock_guard lock(mutex_);
  bytes_ -= done_bytes;
  if (entries_.empty()) {
    // Cleared under the lock that saw the queue empty, so a later push must wake again and no
    // entry is stranded.
    drain_posted_ = false;
    return false;
  }
  if (into.empty()) {
    into.swap(entries_);
  } else {
    for (Entry& e : entries_) into.push_back(std::move(e));
    entries_.clear();
  }
  return true;
}

void LinkQueue::settle(std::uint64_t done_bytes) {
  if (done_bytes == 0) return;
  std::lock_guard lock(mutex_);
  bytes_ -= done_bytes;
}

std::vector<std::shared_ptr<JoinWait>> LinkQueue::drop_frames(std::deque<Entry>& taken, std::uint64_t& lost) {
  std::uint64_t dropped_bytes = 0;
  auto drop = [&](std::deque<Entry>& q) {
    std::deque<Entry> kept;
    for (Entry& e : q) {
      if (e.kind == Entry::Kind::kFrame) {
        ++lost;
        dropped_bytes += e.bytes;
      } else {
        kept.push_back(std::move(e));
      }
    }
    q.swap(kept);
  };
  std::lock_guard lock(mutex_);
  accepting_frames_ = false;
  drop(entries_);
  drop(taken);
  bytes_ -= dropped_bytes;
  std::vector<std::shared_ptr<JoinWait>> waits(waits_.begin(), waits_.end());
  waits_.clear();
  return waits;
}

std::vector<std::shared_ptr<JoinWait>> LinkQueue::close(std::deque<Entry>& taken) {
  std::vector<std::shared_ptr<JoinWait>> waits;
  std::lock_guard lock(mutex_);
  accepting_frames_ = false;
  for (std::deque<Entry>* q : {&entries_, &taken}) {
    for (Entry& e : *q) {
      if (e.wait) waits.push_back(std::move(e.wait));
    }
    q->clear();
  }
  bytes_ = 0;
  // A wait may be listed twice, here and through its entry; answer() acts once.
  waits.insert(waits.end(), waits_.begin(), waits_.end());
  waits_.clear();
  return waits;
}

std::vector<std::shared_ptr<JoinWait>> LinkQueue::expired_waits(LinkClock::time_point now) {
  std::vector<std::shared_ptr<JoinWait>> expired;
  std::lock_guard lock(mutex_);
  // Stops at the first wait still open, so a later one with an earlier deadline stays behind it.
  while (!waits_.empty() &&
         (waits_.front()->answered.load(std::memory_order_relaxed) || waits_.front()->deadline <= now)) {
    expired.push_back(std::move(waits_.front()));
    waits_.pop_front();
  }
  return expired;
}

}  // namespace pendra
