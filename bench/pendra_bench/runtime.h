#pragma once
// The client's threads: one io_context per thread, each connection living on
// one of them for its whole life (so a connection's handlers never run
// concurrently and need no strand). Plus the small helpers the scenarios
// share: a count-down latch the main thread waits on, clocks and /proc reads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace pendra_bench {

namespace net = boost::asio;

class ContextPool {
 public:
  explicit ContextPool(unsigned threads);
  ~ContextPool();
  ContextPool(const ContextPool&) = delete;
  ContextPool& operator=(const ContextPool&) = delete;

  unsigned size() const { return static_cast<unsigned>(contexts_.size()); }
  net::io_context& context(std::size_t i) { return *contexts_[i % contexts_.size()]; }

  // Lets the threads return once their work is done and joins them.
  void stop();

 private:
  using Guard = net::executor_work_guard<net::io_context::executor_type>;
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
};

// Counts down from n; the main thread waits for zero. There is no time-out
// here: the watchdog ends a run that takes too long.
class Latch {
 public:
  explicit Latch(std::int64_t n = 0) : remaining_(n) {}
  void reset(std::int64_t n) { remaining_.store(n); }
  // True for the call that reached zero.
  bool count_down();
  void wait();
  std::int64_t remaining() const { return remaining_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> remaining_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

using Clock = std::chrono::steady_clock;

inline double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Resident memory of a process in KiB (VmRSS of /proc/PID/status).
std::optional<std::uint64_t> read_rss_kib(int pid);
// User plus system CPU time of a process, in seconds (/proc/PID/stat).
std::optional<double> read_cpu_seconds(int pid);
// The same for each thread of this process, by thread id
// (/proc/self/task/TID/stat); threads that end while it reads are left out.
std::map<int, double> own_thread_cpu_seconds();
// This process's own CPU time.
double own_cpu_seconds();

// Raises RLIMIT_NOFILE as far as the hard limit allows; returns the new soft
// limit.
std::uint64_t raise_open_file_limit();

}  // namespace pendra_bench
