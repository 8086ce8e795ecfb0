#include "base/worker_pool.h"

#include <boost/asio/steady_timer.hpp>

namespace pendra {

thread_local boost::asio::io_context* WorkerPool::current_ = nullptr;

WorkerPool::WorkerPool(unsigned threads) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    // One thread runs each context: the hint spares it the hand-over logic
    // of a shared scheduler. Locking stays on, since other threads still
    // start operations on its sockets and post to it.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    // Asio builds a context's epoll set (and its wake-up and timer
    // descriptors) on first use; build them now, so that a failure shows at
    // start-up and the process's own descriptors are all there before the
    // first connection.
    boost::asio::steady_timer build_reactor(*contexts_.back());
    guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
}

WorkerPool::~WorkerPool() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
}

void WorkerPool::start(void (*on_exception)(const char* what)) {
  for (auto& context : contexts_) {
    boost::asio::io_context* ctx = context.get();
    threads_.emplace_back([ctx, on_exception] {
      current_ = ctx;
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          on_exception(e.what());
        }
      }
    });
  }
}

}  // namespace pendra
