#include "base/metrics.h"

#include <algorithm>

namespace pendra::metrics {
namespace detail {

constinit thread_local ThreadCounts* thread_counts = nullptr;

namespace {
// The head of the list of blocks. A block is linked in before it is
// published here and never unlinked, so a scrape walks the list without a
// lock.
std::atomic<ThreadCounts*> every_thread{nullptr};
std::atomic<int> link_up{-1};
}  // namespace

ThreadCounts& register_thread() {
  auto* t = new ThreadCounts();  // never freed: its counts outlive the thread
  ThreadCounts* head = every_thread.load(std::memory_order_relaxed);
  do {
    t->next = head;
  } while (!every_thread.compare_exchange_weak(head, t, std::memory_order_release, std::memory_order_relaxed));
  thread_counts = t;
  return *t;
}

}  // namespace detail

void count_close(std::uint16_t code) {
  std::size_t slot = CLOSE_CODE_NONE;
  if (code != 0) {
    auto it = std::find(CLOSE_CODES.begin(), CLOSE_CODES.end(), code);
    slot = it == CLOSE_CODES.end() ? CLOSE_CODE_OTHER : static_cast<std::size_t>(it - CLOSE_CODES.begin());
  }
  detail::bump(detail::mine().closes[slot], 1);
}

void observe(Histogram h, std::chrono::nanoseconds elapsed) {
  const std::uint64_t ns = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
  const double seconds = static_cast<double>(ns) / 1e9;
  const auto bound = std::lower_bound(LATENCY_BUCKETS.begin(), LATENCY_BUCKETS.end(), seconds);
  auto& counts = detail::mine().histograms[static_cast<std::size_t>(h)];
  detail::bump(counts.buckets[static_cast<std::size_t>(bound - LATENCY_BUCKETS.begin())], 1);
  detail::bump(counts.sum_ns, ns);
}

void set_cluster_link_up(int state) { detail::link_up.store(state, std::memory_order_relaxed); }
int cluster_link_up() { return detail::link_up.load(std::memory_order_relaxed); }

namespace {
// Counters that take away from a level: read before everything else.
constexpr Counter REMOVALS[] = {Counter::connections_closed, Counter::devices_left, Counter::rooms_removed};

bool is_removal(std::size_t i) {
  return std::any_of(std::begin(REMOVALS), std::end(REMOVALS),
                     [i](Counter c) { return static_cast<std::size_t>(c) == i; });
}

std::uint64_t read(const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_acquire); }
}  // namespace

Totals totals() {
  Totals out;
  ThreadCounts* head = detail::every_thread.load(std::memory_order_acquire);
  for (ThreadCounts* t = head; t; t = t->next) {
    for (Counter c : REMOVALS) out.counters[static_cast<std::size_t>(c)] += read(t->counters[static_cast<std::size_t>(c)]);
  }
  for (ThreadCounts* t = head; t; t = t->next) {
    for (std::size_t i = 0; i < COUNTER_COUNT; ++i) {
      if (!is_removal(i)) out.counters[i] += read(t->counters[i]);
    }
    for (std::size_t i = 0; i < CLOSE_SLOTS; ++i) out.closes[i] += read(t->closes[i]);
    for (std::size_t h = 0; h < HISTOGRAM_COUNT; ++h) {
      for (std::size_t b = 0; b < out.histograms[h].buckets.size(); ++b) {
        out.histograms[h].buckets[b] += read(t->histograms[h].buckets[b]);
      }
      out.histograms[h].sum_ns += read(t->histograms[h].sum_ns);
    }
  }
  return out;
}

}  // namespace pendra::metrics
