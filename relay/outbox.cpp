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

namespace {

// Marks the outbox overflowed and lets its messages go. Called with its
// mutex held; returns what is to be released and run after the mutex.
struct Overflowed {
  std::vector<OutMessage> dropped;
  std::uint64_t freed = 0;
  std::function<void()> on_overflow;
  boost::asio::any_io_executor on_overflow_ex;
  std::unique_ptr<detail::Waiter> waiter;
  boost::asio::any_io_executor waiter_ex;
};

Overflowed overflow_locked(detail::OutboxState& s, OverflowReason reason) {
  Overflowed out;
  s.overflowed = true;
  s.overflow_reason = reason;
  // Nothing queued will be written any more: let the memory go now. What
  // the owner has taken already leaves the count too, as its owner lets it
  // go as soon as it hears of this; counting it on would make the budget
  // end further connections for memory that is on its way out.
  out.dropped.swap(s.items);
  out.freed = s.queued_bytes.exchange(0, std::memory_order_relaxed);
  s.pong_index = detail::OutboxState::NO_PONG;
  out.on_overflow = std::move(s.on_overflow);
  out.on_overflow_ex = std::move(s.on_overflow_executor);
  out.waiter = std::move(s.waiter);
  out.waiter_ex = std::move(s.waiter_executor);
  return out;
}

// The second half of an overflow, outside the outbox's mutex.
void finish_overflow(Overflowed& o) {
  if (o.waiter) detail::post_waiter(std::move(o.waiter_ex), std::move(o.waiter));
  if (o.on_overflow) boost::asio::post(o.on_overflow_ex, std::move(o.on_overflow));
}

}  // namespace

OutboxBudget& OutboxBudget::process() {
  static OutboxBudget budget(UINT64_MAX);
  return budget;
}

void OutboxBudget::attach(detail::OutboxState* s) {
  std::lock_guard<std::mutex> lock(mutex_);
  s->budget = this;
  s->prev = nullptr;
  s->next = head_;
  if (head_) head_->prev = s;
  head_ = s;
}

void OutboxBudget::detach(detail::OutboxState* s) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (s->prev) {
    s->prev->next = s->next;
  } else if (head_ == s) {
    head_ = s->next;
  }
  if (s->next) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
}

// A walk over every outbox, but only when the budget is passed, which no
// working set of devices does; the backlogs are read without their mutexes
// and the chosen one is checked again under its own.
void OutboxBudget::shed() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (total_bytes() > limit_bytes()) {
    detail::OutboxState* largest = nullptr;
    std::uint64_t largest_bytes = 0;
    for (detail::OutboxState* s = head_; s; s = s->next) {
      std::uint64_t q = s->queued_bytes.load(std::memory_order_relaxed);
      if (q > largest_bytes) {
        largest = s;
        largest_bytes = q;
      }
    }
    if (!largest) return;
    Overflowed o;
    {
      std::lock_guard<std::mutex> box(largest->mutex);
      // Closed and overflowed outboxes count nothing, so this one has just
      // been emptied by its owner: look again.
      if (largest->closed || largest->overflowed) continue;
      o = overflow_locked(*largest, OverflowReason::process_budget);
    }
    remove(o.freed);
    finish_overflow(o);
  }
}

bool OutboxSender::push(OutMessage message) const {
  if (!state_) return false;
  detail::OutboxState& s = *state_;
  std::unique_ptr<detail::Waiter> waiter;
  boost::asio::any_io_executor ex;
  Overflowed overflowed;
  std::shared_ptr<const std::string> replaced;  // released after the mutex
  std::uint64_t added = 0;
  bool fits;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.closed || s.overflowed) return false;
    const std::uint64_t cost = message_cost(message);
    const std::uint64_t queued = s.queued_bytes.load(std::memory_order_relaxed);
    if (message.pong && s.pong_index != detail::OutboxState::NO_PONG) {
      // The answer to the latest ping takes the place of the one not yet
      // sent; the consumer is awake or will be for that one already.
      OutMessage& queued_pong = s.items[s.pong_index];
      const std::uint64_t old_cost = message_cost(queued_pong);
      replaced = std::move(queued_pong.data);
      queued_pong.data = std::move(message.data);
      s.queued_bytes.store(queued - old_cost + cost, std::memory_order_relaxed);
      if (cost > old_cost) {
        added = cost - old_cost;
      } else if (s.budget) {
        s.budget->remove(old_cost - cost);
      }
      fits = true;
    } else if ((fits = cost <= s.limit_bytes - std::min(queued, s.limit_bytes))) {
      s.queued_bytes.store(queued + cost, std::memory_order_relaxed);
      if (message.pong) s.pong_index = s.items.size();
      s.items.push_back(std::move(message));
      added = cost;
    } else {
      overflowed = overflow_locked(s, OverflowReason::connection_bound);
    }
    if (fits) {
      waiter = std::move(s.waiter);
      ex = std::move(s.waiter_executor);
    }
  }
  if (!fits) {
    if (s.budget) s.budget->remove(overflowed.freed);
    finish_overflow(overflowed);
    return false;
  }
  // Resume the parked consumer outside our mutex and never on the pushing
  // thread's stack (the pusher may hold the registry lock).
  if (waiter) detail::post_waiter(std::move(ex), std::move(waiter));
  if (added > 0 && s.budget) {
    s.budget->add(added);
    if (s.budget->total_bytes() > s.budget->limit_bytes()) s.budget->shed();
  }
  return true;
}

Outbox::Outbox(std::uint64_t limit_bytes, OutboxBudget& budget) : state_(std::make_shared<detail::OutboxState>()) {
  state_->limit_bytes = limit_bytes;
  budget.attach(state_.get());
}

Outbox::~Outbox() {
  close();
  if (state_->budget) state_->budget->detach(state_.get());
}

bool Outbox::overflowed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->overflowed;
}

OverflowReason Outbox::overflow_reason() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->overflow_reason;
}

void Outbox::set_overflow_handler(boost::asio::any_io_executor ex, std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->on_overflow = std::move(handler);
  state_->on_overflow_executor = std::move(ex);
}

bool Outbox::take_all(std::vector<OutMessage>& out) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->closed || state_->overflowed) return false;
  state_->pong_index = detail::OutboxState::NO_PONG;
  if (out.empty()) {
    out.swap(state_->items);
  } else {
    for (auto& m : state_->items) out.push_back(std::move(m));
    state_->items.clear();
  }
  return true;
}

void Outbox::written(std::uint64_t bytes) {
  std::uint64_t removed;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const std::uint64_t queued = state_->queued_bytes.load(std::memory_order_relaxed);
    removed = std::min(bytes, queued);
    state_->queued_bytes.store(queued - removed, std::memory_order_relaxed);
  }
  if (state_->budget) state_->budget->remove(removed);
}

std::uint64_t Outbox::queued_bytes() const {
  return state_->queued_bytes.load(std::memory_order_relaxed);
}

void Outbox::close() {
  std::unique_ptr<detail::Waiter> waiter;
  boost::asio::any_io_executor ex;
  std::vector<OutMessage> dropped;
  std::uint64_t freed = 0;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    dropped.swap(state_->items);
    // Everything still counted leaves the account, taken items included:
    // their owner lets them go without reporting them once it has closed.
    freed = state_->queued_bytes.exchange(0, std::memory_order_relaxed);
    state_->pong_index = detail::OutboxState::NO_PONG;
    state_->on_overflow = nullptr;
    waiter = std::move(state_->waiter);
    ex = std::move(state_->waiter_executor);
  }
  if (state_->budget) state_->budget->remove(freed);
  if (waiter) detail::post_waiter(std::move(ex), std::move(waiter));
}

}  // namespace pendra
