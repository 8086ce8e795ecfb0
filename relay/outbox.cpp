#include "relay/outbox.h"

namespace pendra {

void detail::post_waiter(boost::asio::any_io_executor ex, std::unique_ptr<Waiter> waiter) {
  boost::asio::post(ex, [w = std::move(waiter)]() { w->resume(); });
}

bool OutboxSender::push(OutMessage message) const {
  if (!state_) return false;
  std::unique_ptr<detail::Waiter> waiter;
  boost::asio::any_io_executor ex;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return false;
    state_->queued_bytes += message.data ? message.data->size() : 0;
    state_->items.push_back(std::move(message));
    waiter = std::move(state_->waiter);
    ex = std::move(state_->waiter_executor);
  }
  // Resume the parked consumer outside our mutex and never on the pushing
  // thread's stack (the pusher may hold the registry lock).
  if (waiter) detail::post_waiter(std::move(ex), std::move(waiter));
  return true;
}

Outbox::Outbox() : state_(std::make_shared<detail::OutboxState>()) {}

Outbox::~Outbox() { close(); }

bool Outbox::take_all(std::vector<OutMessage>& out) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->closed) return false;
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
    waiter = std::move(state_->waiter);
    ex = std::move(state_->waiter_executor);
  }
  if (waiter) detail::post_waiter(std::move(ex), std::move(waiter));
}

}  // namespace pendra
