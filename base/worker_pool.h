#pragma once
// The event loop's worker threads: one per logical processor, each running
// an io_context of its own (its own epoll set), and an executor under which
// work runs on whichever worker thread asks for it.
//
// Why not one io_context shared by all the threads: Asio's shared scheduler
// lets one thread at a time wait in epoll, and whenever that thread takes an
// event it wakes another thread to take over the waiting. A relayed frame is
// one event and a few system calls, so that hand-over (futex wake-ups and a
// context switch) cost more than the frame itself: three futex calls per
// relayed frame, and about 40 % of the relay's CPU time in a round-trip test.
//
// Here every thread waits in its own epoll, so nothing is handed over. A
// socket's readiness is reported by the thread whose context owns it, and a
// connection's work is serialised by a strand over `FollowingExecutor`: the
// work runs on the thread that caused it (the thread that saw the socket
// become ready, or the thread whose handler pushed a frame to the
// connection) instead of being sent to a fixed home thread. A frame read on
// one thread is therefore written to its recipients by that same thread,
// right after the handler that read it, with no cross-thread wake-up; and the
// handlers of connections whose events arrive on different threads run in
// parallel.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace pendra {

class WorkerPool;

// Runs work on the calling worker thread: at once where the caller allows
// blocking, else queued on that thread's own context to run after the
// current handler. Work submitted from outside the workers goes to one of
// them. Meant to be used under a strand, which provides the exclusion.
//
// It is one word (the pool's address, its lowest bit saying "never
// blocking"), so that a strand over it fits inside an any_io_executor
// without a heap allocation of its own: the connection makes such executors
// every time its writer waits for the outbox.
class FollowingExecutor {
 public:
  explicit FollowingExecutor(WorkerPool* pool, bool never_blocking = false)
      : bits_(reinterpret_cast<std::uintptr_t>(pool) | (never_blocking ? NEVER_BLOCKING : 0)) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept;
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return never_blocking() ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                            : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  FollowingExecutor require(boost::asio::execution::blocking_t::never_t) const {
    return FollowingExecutor(pool(), true);
  }
  FollowingExecutor require(boost::asio::execution::blocking_t::possibly_t) const {
    return FollowingExecutor(pool(), false);
  }

  template <class Function>
  void execute(Function&& f) const;

  friend bool operator==(const FollowingExecutor& a, const FollowingExecutor& b) noexcept {
    return a.bits_ == b.bits_;
  }
  friend bool operator!=(const FollowingExecutor& a, const FollowingExecutor& b) noexcept { return !(a == b); }

 private:
  static constexpr std::uintptr_t NEVER_BLOCKING = 1;
  WorkerPool* pool() const { return reinterpret_cast<WorkerPool*>(bits_ & ~NEVER_BLOCKING); }
  bool never_blocking() const { return (bits_ & NEVER_BLOCKING) != 0; }

  std::uintptr_t bits_;
};

class WorkerPool {
 public:
  // Builds the contexts; throws if one cannot be built.
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts one thread per context. An exception escaping a handler is
  // reported by `on_exception` and the thread goes on serving.
  void start(void (*on_exception)(const char* what));

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }
  // The contexts in turn, for new sockets.
  boost::asio::io_context& next_context() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
  }
  FollowingExecutor executor() { return FollowingExecutor(this); }

  // The context the calling thread runs, or null off the worker threads.
  static boost::asio::io_context* current() { return current_; }

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  static thread_local boost::asio::io_context* current_;
};

static_assert(alignof(WorkerPool) > 1, "the lowest bit of a pool's address is free");
static_assert(sizeof(FollowingExecutor) == sizeof(void*), "a strand over it fits inside an any_io_executor");

inline boost::asio::execution_context& FollowingExecutor::query(boost::asio::execution::context_t) const noexcept {
  // The strand service and other per-context services live in the first
  // context; the work itself runs wherever it is submitted.
  return pool()->context(0);
}

template <class Function>
void FollowingExecutor::execute(Function&& f) const {
  boost::asio::io_context* here = WorkerPool::current();
  if (here == nullptr) {
    boost::asio::post(pool()->next_context(), std::forward<Function>(f));
  } else if (!never_blocking()) {
    std::decay_t<Function> local(std::forward<Function>(f));
    std::move(local)();
  } else {
    // Deferred: queued privately on this thread, run after its handler.
    boost::asio::defer(*here, std::forward<Function>(f));
  }
}

}  // namespace pendra
