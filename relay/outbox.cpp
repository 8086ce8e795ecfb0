#include "relay/outbox.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>

namespace pendra {

namespace {
thread_local WakeupBatch* active_batch = nullptr;
}  // namespace

// Deferred rather than posted: a push made by a handler on one of the event
// loop's threads queues the wake-up on that thread, which runs it after the
// pusher's handler, instead of waking another thread for it (a context
// switch per relayed frame when the loop is not busy). Pushes from elsewhere
// are posted as usual. Either way the consumer resumes on its own executor.
void detail::post_waiter(boost::asio::any_io_executor ex, std::unique_ptr<Waiter> waiter) {
  if (active_batch != nullptr) {
    active_batch->items_.push_back(WakeupBatch::Item{std::move(ex), std::move(waiter)});
    return;
  }
  boost::asio::defer(ex, [w = std::move(waiter)]() { w->resume(); });
}

WakeupBatch::WakeupBatch() : outer_(active_batch) { active_batch = this; }

WakeupBatch::~WakeupBatch() {
  if (!active_) return;
  active_batch = outer_;
  for (Item& item : items_) detail::post_waiter(std::move(item.ex), std::move(item.waiter));
}

void WakeupBatch::flush() {
  if (!active_) return;
  active_ = false;
  active_batch = outer_;  // nothing is collected here from now on
  for (Item& item : items_) {
    boost::asio::dispatch(item.ex, [w = std::move(item.waiter)]() { w->resume(); });
  }
}

bool OutboxSender::push(OutMessage message) const {
  if (!state_) return false;
  std::unique_ptr<detail::Waiter> waiter;
  boost::asio::any_io_executor ex;
  std::vector<OutMessage> dropped;  // released after the mutex
  std::function<void()> on_overflow;
  boost::asio::any_io_executor on_overflow_ex;
  bool fits;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed || state_->overflowed) return false;
    std::uint64_t size = message.data ? message.data->size() : 0;
    fits = size <= state_->limit_bytes - state_->queued_bytes;
    if (fits) {
      state_->queued_bytes += size;
      state_->items.push_back(std::move(message));
    } else {
      // Nothing queued will be written any more: let the memory go now.
      state_->overflowed = true;
      dropped.swap(state_->items);
      state_->queued_bytes = 0;
      on_overflow = std::move(state_->on_overflow);
      on_overflow_ex = std::move(state_->on_overflow_executor);
    }
    waiter = std::move(state_->waiter);
    ex = std::move(state_->waiter_executor);
  }
  // Resume the parked consumer outside our mutex and never on the pushing
  // thread's stack (the pusher may hold the registry lock).
  if (waiter) detail::post_waiter(std::move(ex), std::move(waiter));
  if (on_overflow) boost::asio::post(on_overflow_ex, std::move(on_overflow));
  return fits;
}

Outbox::Outbox(std::uint64_t limit_bytes) : state_(std::make_shared<detail::OutboxState>()) {
  state_->limit_bytes = limit_bytes;
}

Outbox::~Outbox() { close(); }

bool Outbox::overflowed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->overflowed;
}

void Outbox::set_overflow_handler(boost::asio::any_io_executor ex, std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->on_overflow = std::move(handler);
  state_->on_overflow_executor = std::move(ex);
}

bool Outbox::take_all(std::vector<OutMessage>& out) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->closed || state_->overflowed) return false;
  if (out.empty()) {
    out.swap(state_->items);
  } else {
    for (auto& m : state_->items) out.push_back(std::move(m));
    state_->items.clear();
  }
  return true;
}

void Outbox::written(std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->queued_bytes -= std::min(bytes, state_->queued_bytes);
}

std::uint64_t Outbox::queued_bytes() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->queued_bytes;
}

void Outbox::close() {
  std::unique_ptr<detail::Waiter> waiter;
  boost::asio::any_io_executor ex;
  std::vector<OutMessage> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    dropped.swap(state_->items);
    state_->queued_bytes = 0;
    state_->on_overflow = nullptr;
    waiter = std::move(state_->waiter);
    ex = std::move(state_->waiter_executor);
  }
  if (waiter) detail::post_waiter(std::move(ex), std::move(waiter));
}

}  // namespace pendra
