#pragma once
// The server's own counts, for the metrics listener: how many connections,
// frames, deliveries, drops and joins there were, and how long joins and
// round trips to the shared store took.
//
// Counting must cost the relay nothing it would notice, so there is no
// shared counter here. Each thread counts in a block of its own (one
// cache-line-aligned array, reached through a thread-local pointer): an
// increment is a load and a store to memory no other thread writes, with no
// atomic read-modify-write and no cache line bouncing between workers. A
// scrape walks every thread's block and adds them up. Blocks are never
// freed: a thread that ends leaves its counts behind for the totals (the
// server's threads live as long as it does, so the list stays short).
//
// Levels (open connections, joined devices, rooms) are not kept as such:
// they are what was added less what was taken away, two counters each, and
// the scrape reads every "taken away" before every "added" so that a level
// is never seen below zero (the store that counts a removal is a release,
// the scrape's load an acquire, and the removal comes after its addition).
//
// Any thread. Nothing here takes a lock on the counting side.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pendra::metrics {

enum class Counter : std::uint16_t {
  connections_opened,
  connections_closed,
  devices_joined,
  devices_left,
  rooms_created,
  rooms_removed,
  // Binary frames taken from devices, by kind, and their payload bytes.
  frames_key,
  frames_broadcast,
  frames_directed,
  frames_unknown,
  frame_bytes,
  // Frames handed to a receiving device's queue, from here or another node.
  deliveries,
  // Frames not delivered, by reason.
  undelivered_not_joined,       // the sender is in no room
  undelivered_no_member,        // no other member anywhere
  undelivered_outbox_overflow,  // the recipient's own backlog bound
  undelivered_process_budget,   // the recipient held the most when the process budget was passed
  undelivered_closing,          // the recipient was already ending
  undelivered_cluster_loss,     // lost on the way between nodes
  // Upgrade requests refused, by the check that failed.
  upgrades_refused_method,
  upgrades_refused_connection,
  upgrades_refused_upgrade,
  upgrades_refused_version,
  upgrades_refused_key,
  upgrades_refused_http_version,
  // How open connections ended.
  ends_peer_close,
  ends_protocol_error,
  ends_io_error,
  ends_write_failed,
  ends_overflow,
  ends_internal,
  // WebSocket ping and pong frames from devices, and JSON pings.
  ws_pings,
  ws_pongs,
  json_pings,
  // The link to the shared store.
  cluster_outages,
  cluster_frames_sent,
  cluster_frames_received,
  cluster_lost_outage,      // dropped by this node: link down, or no answer to its publish
  cluster_lost_unheard,     // published by this node, heard by no other node
  cluster_lost_missing,     // sent to this node, never arrived
  cluster_lost_incomplete,  // arrived here in part
  COUNT
};

// The close codes counted one by one; every other code is counted as
// "other", so a device cannot make new series by choosing codes.
inline constexpr std::array<std::uint16_t, 9> CLOSE_CODES = {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011};
inline constexpr std::size_t CLOSE_CODE_OTHER = CLOSE_CODES.size();
inline constexpr std::size_t CLOSE_CODE_NONE = CLOSE_CODES.size() + 1;  // ended without a closing handshake
inline constexpr std::size_t CLOSE_SLOTS = CLOSE_CODES.size() + 2;

// Upper bounds of the histograms' buckets, in seconds (the last, +Inf, is
// implied). One set serves the join latency and the store's round trip:
// both run from well under a millisecond to the seconds of a stalled store.
inline constexpr std::array<double, 14> LATENCY_BUCKETS = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                           0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};

enum class Histogram : std::uint8_t { join_latency, redis_round_trip, COUNT };

inline constexpr std::size_t COUNTER_COUNT = static_cast<std::size_t>(Counter::COUNT);
inline constexpr std::size_t HISTOGRAM_COUNT = static_cast<std::size_t>(Histogram::COUNT);

// One histogram's counts: per bucket (not cumulative; the last is +Inf),
// and the sum of what was observed in nanoseconds.
template <class T>
struct HistogramCounts {
  std::array<T, LATENCY_BUCKETS.size() + 1> buckets{};
  T sum_ns{};
};

// A thread's counts. Only its thread writes them.
struct alignas(64) ThreadCounts {
  std::array<std::atomic<std::uint64_t>, COUNTER_COUNT> counters{};
  std::array<std::atomic<std::uint64_t>, CLOSE_SLOTS> closes{};
  std::array<HistogramCounts<std::atomic<std::uint64_t>>, HISTOGRAM_COUNT> histograms{};
  ThreadCounts* next = nullptr;  // the list of every thread's block, set once
};

namespace detail {
// The calling thread's block, null until it first counts. constinit: read
// without the guard a dynamically initialised thread_local would need.
extern constinit thread_local ThreadCounts* thread_counts;
// Makes the calling thread's block and adds it to the list.
ThreadCounts& register_thread();

inline ThreadCounts& mine() {
  ThreadCounts* t = thread_counts;
  return t != nullptr ? *t : register_thread();
}
// Only the owning thread writes, so a plain load and store make the
// increment; the release orders it before whatever the thread does next.
inline void bump(std::atomic<std::uint64_t>& a, std::uint64_t n) {
  a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_release);
}
}  // namespace detail

inline void add(Counter c, std::uint64_t n = 1) {
  detail::bump(detail::mine().counters[static_cast<std::size_t>(c)], n);
}

// A connection that ended after a closing handshake with `code`, or
// without one when `code` is 0.
void count_close(std::uint16_t code);

// Adds one observation of `elapsed` to `h`.
void observe(Histogram h, std::chrono::nanoseconds elapsed);

// 1 while the link to the shared store is up, 0 while it is down, -1 on a
// single node (no link). Set by the link; read by the scrape.
void set_cluster_link_up(int state);
int cluster_link_up();

// Everything counted so far, added up over every thread.
struct Totals {
  std::array<std::uint64_t, COUNTER_COUNT> counters{};
  std::array<std::uint64_t, CLOSE_SLOTS> closes{};
  std::array<HistogramCounts<std::uint64_t>, HISTOGRAM_COUNT> histograms{};

  std::uint64_t operator[](Counter c) const { return counters[static_cast<std::size_t>(c)]; }
  const HistogramCounts<std::uint64_t>& operator[](Histogram h) const {
    return histograms[static_cast<std::size_t>(h)];
  }
  // Added less taken away, never below zero.
  std::uint64_t level(Counter added, Counter removed) const {
    return (*this)[added] > (*this)[removed] ? (*this)[added] - (*this)[removed] : 0;
  }
};
Totals totals();

}  // namespace pendra::metrics
