#include "relay/outbox.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>

#include "base/metrics.h"
#include "relay/cluster_link.h"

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

void wake_after_input(boost::asio::any_io_executor ex, std::function<void()> wake) {
  detail::post_waiter(std::move(ex),
                      std::make_unique<detail::WaiterFor<std::function<void()>>>(std::move(wake)));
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

struct detail::BudgetOps {
  // An ended outbox's `held` bytes start on their way out, and `freed`
  // bytes of its queue go at once.
  static void begin_release(OutboxBudget& b, std::uint64_t held, std::uint64_t freed) {
    b.releasing_.fetch_add(held, std::memory_order_relaxed);
    b.remove(freed);
  }
  // `bytes` of an ended outbox are let go; `releasing` when they were
  // counted as on their way out.
  static void release(OutboxBudget& b, std::uint64_t bytes, bool releasing) {
    // The total first: a moment where it counts too little past what is
    // being released errs towards ending nobody.
    b.remove(bytes);
    if (releasing) b.releasing_.fetch_sub(bytes, std::memory_order_relaxed);
  }
};

namespace {

std::uint64_t cost_of(const std::vector<OutMessage>& items) {
  std::uint64_t cost = 0;
  for (const OutMessage& m : items) cost += message_cost(m);
  return cost;
}

// What is to be released and run after an outbox's mutex, once it has
// overflowed.
struct Overflowed {
  std::vector<OutMessage> dropped;
  std::function<void()> on_overflow;
  boost::asio::any_io_executor on_overflow_ex;
  std::unique_ptr<detail::Waiter> waiter;
  boost::asio::any_io_executor waiter_ex;
};

// Counts `frames` relay frames that an outbox refused or let go unsent
// because it overflowed for `reason`.
void count_undelivered(OverflowReason reason, std::uint64_t frames) {
  metrics::add(reason == OverflowReason::connection_bound ? metrics::Counter::undelivered_outbox_overflow
                                                          : metrics::Counter::undelivered_process_budget,
               frames);
}

// Marks the outbox overflowed and lets its queued messages go. Called with
// its mutex held. What the owner has taken and its inbound buffer stay in
// the account as bytes being released: the owner lets them go as soon as it
// hears of this, and the account does not end others for them meanwhile.
Overflowed overflow_locked(detail::OutboxState& s, OverflowReason reason) {
  Overflowed out;
  count_undelivered(reason, static_cast<std::uint64_t>(
                                std::count_if(s.items.begin(), s.items.end(), [](const OutMessage& m) { return m.binary; })));
  s.overflowed = true;
  s.ended.store(true, std::memory_order_relaxed);
  s.releasing = true;
  s.overflow_reason = reason;
  const std::uint64_t queued = s.queued_bytes.exchange(0, std::memory_order_relaxed);
  const std::uint64_t dropped = std::min(cost_of(s.items), queued);
  s.retained_bytes += queued - dropped;
  out.dropped.swap(s.items);
  s.last_pong_index = detail::OutboxState::NO_PONG;
  s.queued_pongs = 0;
  if (s.budget) {
    detail::BudgetOps::begin_release(*s.budget, s.retained_bytes + s.incoming_bytes.load(std::memory_order_relaxed),
                                     dropped);
  }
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

// Lets `bytes` of an ended outbox's retained or inbound bytes leave the
// account. Called with its mutex held.
void release_locked(detail::OutboxState& s, std::uint64_t bytes) {
  if (s.budget && bytes > 0) detail::BudgetOps::release(*s.budget, bytes, s.releasing);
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
// working set of devices does; the holdings are read without their mutexes
// and the chosen one is checked again under its own. Holders are ranked by
// their backlog plus the inbound bytes that have arrived; between equal
// holders, by what the account counts for them (so that a holder whose
// buffer alone is counted can still be chosen).
void OutboxBudget::shed() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (passed()) {
    detail::OutboxState* largest = nullptr;
    std::uint64_t largest_held = 0;
    std::uint64_t largest_counted = 0;
    for (detail::OutboxState* s = head_; s; s = s->next) {
      if (s->ended.load(std::memory_order_relaxed)) continue;
      const std::uint64_t queued = s->queued_bytes.load(std::memory_order_relaxed);
      const std::uint64_t held = queued + s->incoming_filled.load(std::memory_order_relaxed);
      const std::uint64_t counted = queued + s->incoming_bytes.load(std::memory_order_relaxed);
      if (held > largest_held || (held == largest_held && counted > largest_counted)) {
        largest = s;
        largest_held = held;
        largest_counted = counted;
      }
    }
    if (!largest) return;
    Overflowed o;
    {
      std::lock_guard<std::mutex> box(largest->mutex);
      // Ended meanwhile by its owner: the next walk passes it over.
      if (largest->closed || largest->overflowed) continue;
      // Mostly inbound or mostly queued, by the same measure that chose it.
      const bool incoming = largest->incoming_filled.load(std::memory_order_relaxed) >
                            largest->queued_bytes.load(std::memory_order_relaxed);
      o = overflow_locked(*largest,
                          incoming ? OverflowReason::process_budget_incoming : OverflowReason::process_budget);
    }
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
  bool grew = false;
  bool fits;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.closed || s.overflowed) {
      if (message.binary) {
        if (s.overflowed) {
          count_undelivered(s.overflow_reason, 1);
        } else {
          metrics::add(metrics::Counter::undelivered_closing);
        }
      }
      return false;
    }
    const std::uint64_t cost = message_cost(message);
    const std::uint64_t queued = s.queued_bytes.load(std::memory_order_relaxed);
    if (message.pong && s.queued_pongs >= MAX_QUEUED_PONGS) {
      // The answer to the latest ping takes the place of the latest one not
      // yet sent; the consumer is awake or will be for that one already.
      OutMessage& queued_pong = s.items[s.last_pong_index];
      const std::uint64_t old_cost = message_cost(queued_pong);
      replaced = std::move(queued_pong.data);
      queued_pong.data = std::move(message.data);
      s.queued_bytes.store(queued - old_cost + cost, std::memory_order_relaxed);
      if (s.budget) {
        if (cost > old_cost) {
          s.budget->add(cost - old_cost);
          grew = true;
        } else {
          s.budget->remove(old_cost - cost);
        }
      }
      fits = true;
    } else if ((fits = cost <= s.limit_bytes - std::min(queued, s.limit_bytes))) {
      // Charged before the mutex is let go: once it is, the writer may take
      // the message, write it and report it written.
      s.queued_bytes.store(queued + cost, std::memory_order_relaxed);
      if (s.budget) s.budget->add(cost);
      grew = true;
      if (message.pong) {
        s.last_pong_index = s.items.size();
        ++s.queued_pongs;
      }
      s.items.push_back(std::move(message));
    } else {
      overflowed = overflow_locked(s, OverflowReason::connection_bound);
      if (message.binary) count_undelivered(OverflowReason::connection_bound, 1);
    }
    if (fits) {
      waiter = std::move(s.waiter);
      ex = std::move(s.waiter_executor);
    }
  }
  if (!fits) {
    finish_overflow(overflowed);
    return false;
  }
  // Resume the parked consumer outside our mutex and never on the pushing
  // thread's stack (the pusher may hold the registry lock).
  if (waiter) detail::post_waiter(std::move(ex), std::move(waiter));
  if (grew && s.budget && s.budget->passed()) s.budget->shed();
  return true;
}

Outbox::Outbox(std::uint64_t limit_bytes, OutboxBudget& budget) : state_(std::make_shared<detail::OutboxState>()) {
  state_->limit_bytes = limit_bytes;
  budget.attach(state_.get());
}

Outbox::~Outbox() {
  close();
  {
    // Whatever the owner did not report freed goes with the outbox.
    std::lock_guard<std::mutex> lock(state_->mutex);
    release_locked(*state_, state_->retained_bytes + state_->incoming_bytes.load(std::memory_order_relaxed));
    state_->retained_bytes = 0;
    state_->incoming_bytes.store(0, std::memory_order_relaxed);
    state_->incoming_filled.store(0, std::memory_order_relaxed);
  }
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
  state_->last_pong_index = detail::OutboxState::NO_PONG;
  state_->queued_pongs = 0;
  if (out.empty()) {
    out.swap(state_->items);
  } else {
    for (auto& m : state_->items) out.push_back(std::move(m));
    state_->items.clear();
  }
  return true;
}

void Outbox::written(std::uint64_t bytes) {
  detail::OutboxState& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.closed || s.overflowed) {
    const std::uint64_t removed = std::min(bytes, s.retained_bytes);
    s.retained_bytes -= removed;
    release_locked(s, removed);
    return;
  }
  const std::uint64_t queued = s.queued_bytes.load(std::memory_order_relaxed);
  const std::uint64_t removed = std::min(bytes, queued);
  s.queued_bytes.store(queued - removed, std::memory_order_relaxed);
  if (s.budget) s.budget->remove(removed);
}

std::uint64_t Outbox::queued_bytes() const {
  return state_->queued_bytes.load(std::memory_order_relaxed);
}

std::uint64_t Outbox::retained_bytes() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->retained_bytes;
}

void Outbox::set_incoming_bytes(std::uint64_t bytes, std::uint64_t filled) {
  detail::OutboxState& s = *state_;
  bool grew = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::uint64_t held = s.incoming_bytes.load(std::memory_order_relaxed);
    if (s.closed || s.overflowed) bytes = std::min(bytes, held);
    s.incoming_filled.store(std::min(filled, bytes), std::memory_order_relaxed);
    s.incoming_bytes.store(bytes, std::memory_order_relaxed);
    if (bytes > held) {
      if (s.budget) s.budget->add(bytes - held);
      grew = true;
    } else if (s.closed || s.overflowed) {
      release_locked(s, held - bytes);
    } else if (s.budget) {
      s.budget->remove(held - bytes);
    }
  }
  if (grew && s.budget && s.budget->passed()) s.budget->shed();
}

std::uint64_t Outbox::incoming_bytes() const {
  return state_->incoming_bytes.load(std::memory_order_relaxed);
}

void Outbox::close() {
  std::unique_ptr<detail::Waiter> waiter;
  boost::asio::any_io_executor ex;
  std::vector<OutMessage> dropped;
  {
    detail::OutboxState& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.closed) return;
    s.closed = true;
    s.ended.store(true, std::memory_order_relaxed);
    if (!s.overflowed) {
      // What is queued goes now; what the owner has taken stays counted
      // until it reports it written or dropped.
      const std::uint64_t queued = s.queued_bytes.exchange(0, std::memory_order_relaxed);
      const std::uint64_t freed = std::min(cost_of(s.items), queued);
      s.retained_bytes += queued - freed;
      dropped.swap(s.items);
      if (s.budget) s.budget->remove(freed);
    }
    s.last_pong_index = detail::OutboxState::NO_PONG;
    s.queued_pongs = 0;
    s.on_overflow = nullptr;
    waiter = std::move(s.waiter);
    ex = std::move(s.waiter_executor);
  }
  if (waiter) detail::post_waiter(std::move(ex), std::move(waiter));
}

}  // namespace pendra
