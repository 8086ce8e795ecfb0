#pragma once
// A connection's queue of outgoing WebSocket messages: many producers (any
// task may push), one consumer (the connection's own write loop).
//
// A push never waits: it appends under a short mutex and, if the consumer is
// parked, posts its wake-up to the consumer's executor. It is therefore safe
// under the registry lock. Items pushed by one producer are taken in push
// order. The queue has no capacity limit; it counts the bytes it holds so a
// bound can be enforced by the owner.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace pendra {

// One outgoing WebSocket message. The bytes are immutable and shared, so one
// relayed frame serves every recipient without a copy per recipient.
struct OutMessage {
  std::shared_ptr<const std::string> data;
  bool binary = false;
};

namespace detail {
// A parked consumer's completion handler, type-erased. (Asio's own
// any_completion_handler recurses without end when moved in Boost 1.81.)
struct Waiter {
  virtual ~Waiter() = default;
  virtual void resume() = 0;
};
template <class Handler>
struct WaiterFor final : Waiter {
  explicit WaiterFor(Handler&& h) : handler(std::move(h)) {}
  void resume() override { std::move(handler)(); }
  Handler handler;
};

struct OutboxState {
  std::mutex mutex;
  std::vector<OutMessage> items;
  std::uint64_t queued_bytes = 0;  // pushed and not yet written
  bool closed = false;             // the receiving end is gone
  // The parked consumer and the executor it resumes on.
  std::unique_ptr<Waiter> waiter;
  boost::asio::any_io_executor waiter_executor;
};

// Resumes a parked consumer on its own executor, never inline.
void post_waiter(boost::asio::any_io_executor ex, std::unique_ptr<Waiter> waiter);
}  // namespace detail

// The copyable sending handle of an outbox.
class OutboxSender {
 public:
  OutboxSender() = default;

  // Appends a message. Returns false, and drops the message, when the
  // owner has released the receiving end. Never waits.
  bool push(OutMessage message) const;

  bool valid() const { return state_ != nullptr; }

 private:
  friend class Outbox;
  explicit OutboxSender(std::shared_ptr<detail::OutboxState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OutboxState> state_;
};

// The receiving end, owned by one connection. Destroying it closes the
// outbox: queued items are dropped and every later push fails.
class Outbox {
 public:
  Outbox();
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  OutboxSender sender() const { return OutboxSender(state_); }

  // Moves every queued item, in push order, to the end of `out`. Returns
  // false once the outbox is closed.
  bool take_all(std::vector<OutMessage>& out);

  // Completes when an item is queued or the outbox is closed (at once if
  // either holds already). Completion runs on the handler's executor, never
  // inside a push.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          std::unique_lock<std::mutex> lock(state_->mutex);
          if (!state_->items.empty() || state_->closed) {
            lock.unlock();
            detail::post_waiter(std::move(ex), std::make_unique<detail::WaiterFor<decltype(handler)>>(std::move(handler)));
            return;
          }
          state_->waiter = std::make_unique<detail::WaiterFor<decltype(handler)>>(std::move(handler));
          state_->waiter_executor = std::move(ex);
        },
        token);
  }

  // Reports that `bytes` of taken items have been written (or dropped).
  void written(std::uint64_t bytes);
  std::uint64_t queued_bytes() const;

  // Releases the receiving end: queued items are dropped, later pushes fail
  // and a pending wait completes.
  void close();

 private:
  std::shared_ptr<detail::OutboxState> state_;
};

}  // namespace pendra
