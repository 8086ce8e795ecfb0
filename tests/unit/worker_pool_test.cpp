// The worker pool: work follows the thread that submits it, and a strand over
// the pool's executor still lets only one handler of a connection run at a
// time, whichever threads submit to it.

#include "base/worker_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using pendra::WorkerPool;
namespace net = boost::asio;

void no_exception(const char* what) { ADD_FAILURE() << "handler threw: " << what; }

// Runs `f` on worker context `i` and waits for its result.
template <class F>
auto on_worker(WorkerPool& pool, std::size_t i, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  net::post(pool.context(i), [&task] { task(); });
  if (result.wait_for(5s) != std::future_status::ready) throw std::runtime_error("worker did not run the task");
  return result.get();
}

TEST(WorkerPool, WorkRunsOnTheThreadThatSubmitsIt) {
  WorkerPool pool(2);
  pool.start(no_exception);
  for (std::size_t round = 0; round < 3 * pool.size(); ++round) {
    const std::size_t i = round / 3;
    // A fresh strand each round: the last round's strand may still be
    // finishing its handler on the other worker when this round posts, and
    // a busy strand rightly runs what is posted to it where it already runs.
    auto strand = net::make_strand(pool.executor());
    // Posted from worker i: queued on worker i and run there after the
    // submitting handler, never sent to the other worker.
    std::promise<std::thread::id> submitter, runner;
    std::atomic<bool> returned{false};
    bool ran_after = false;
    net::post(pool.context(i), [&] {
      submitter.set_value(std::this_thread::get_id());
      net::post(strand, [&] {
        ran_after = returned.load();
        runner.set_value(std::this_thread::get_id());
      });
      returned = true;
    });
    auto submitted_on = submitter.get_future(), ran_on = runner.get_future();
    ASSERT_EQ(ran_on.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ran_on.get(), submitted_on.get()) << "worker " << i;
    EXPECT_TRUE(ran_after) << "a post ran inside the submitting handler on worker " << i;
  }
  // Dispatched from a worker: runs at once, inside the caller.
  auto strand = net::make_strand(pool.executor());
  bool inline_run = on_worker(pool, 1, [&] {
    bool ran = false;
    net::dispatch(strand, [&ran] { ran = true; });
    return ran;
  });
  EXPECT_TRUE(inline_run);
  // From a thread outside the pool: some worker runs it.
  std::promise<bool> off;
  net::post(strand, [&off] { off.set_value(WorkerPool::current() != nullptr); });
  auto off_result = off.get_future();
  ASSERT_EQ(off_result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(off_result.get());
}

TEST(WorkerPool, AStrandRunsOneHandlerAtATimeWhateverThreadsSubmit) {
  WorkerPool pool(2);
  pool.start(no_exception);
  auto strand = net::make_strand(pool.executor());
  constexpr int kPerThread = 20000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  long counter = 0;  // guarded by the strand alone
  std::atomic<int> done{0};
  std::promise<void> all_done;
  auto body = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    ++counter;
    inside.fetch_sub(1);
    if (done.fetch_add(1) + 1 == 3 * kPerThread) all_done.set_value();
  };
  // Two workers and this thread submit at once, by post and by dispatch.
  for (std::size_t i = 0; i < pool.size(); ++i) {
    net::post(pool.context(i), [&, i] {
      for (int k = 0; k < kPerThread; ++k) {
        if (k % 2) {
          net::post(strand, body);
        } else {
          net::dispatch(strand, body);
        }
      }
    });
  }
  for (int k = 0; k < kPerThread; ++k) net::post(strand, body);
  auto finished = all_done.get_future();
  ASSERT_EQ(finished.wait_for(20s), std::future_status::ready) << done.load() << " handlers ran";
  EXPECT_FALSE(overlapped);
  // Read on the strand, so the last write is visible.
  std::promise<long> total;
  net::post(strand, [&] { total.set_value(counter); });
  EXPECT_EQ(total.get_future().get(), 3L * kPerThread);
}

}  // namespace
