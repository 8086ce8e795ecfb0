#pragma once
// A connection's queue of outgoing WebSocket messages: many producers (any
// task may push), one consumer (the connection's own writing chain).
//
// A push never waits: it appends under a short mutex and, if the consumer is
// parked, queues its wake-up for the consumer's executor. It is therefore safe
// under the registry lock. Items pushed by one producer are taken in push
// order.
//
// The queue counts the bytes it holds (pushed and not yet written) and has
// one bound, far above anything a working device queues: a peer that stops
// reading while others keep sending would otherwise make the server's memory
// grow until the operating system kills the whole process. A push that would
// pass the bound fails, marks the outbox overflowed and wakes its owner,
// which ends that one connection; every later push fails too.

#include <cstdint>
#include <functional>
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
  bool pong = false;  // the connection's answer to its peer's ping
};

// The bound on the bytes queued for one connection: four times the largest
// message a device may send.
inline constexpr std::uint64_t OUTBOX_LIMIT_BYTES = 256u << 20;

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
  std::uint64_t limit_bytes = OUTBOX_LIMIT_BYTES;
  bool closed = false;             // the receiving end is gone
  bool overflowed = false;         // a push would have passed the bound
  // The parked consumer and the executor it resumes on.
  std::unique_ptr<Waiter> waiter;
  boost::asio::any_io_executor waiter_executor;
  // Told once when the bound is passed: the owner may be stuck in a write to
  // the very peer that stopped reading, so waking the waiter is not enough.
  std::function<void()> on_overflow;
  boost::asio::any_io_executor on_overflow_executor;
};

// Resumes a parked consumer on its own executor, never inside the push:
// collected by the thread's active WakeupBatch if there is one, else
// deferred.
void post_waiter(boost::asio::any_io_executor ex, std::unique_ptr<Waiter> waiter);
}  // namespace detail

// Collects the wake-ups that pushes made on this thread cause, from its
// construction until flush(), which then resumes each parked consumer on its
// own executor, at once if that executor lets the calling thread run it. A
// connection reading a batch of frames flushes after handling them, outside
// any lock: the recipients' writes then go out before the sender reads on,
// without a trip through the event loop's queue (which would first poll
// epoll once more). Batches nest; wake-ups left unflushed (say, when an
// exception ends the batch) are deferred as usual.
class WakeupBatch {
 public:
  WakeupBatch();
  ~WakeupBatch();
  WakeupBatch(const WakeupBatch&) = delete;
  WakeupBatch& operator=(const WakeupBatch&) = delete;

  void flush();

 private:
  friend void detail::post_waiter(boost::asio::any_io_executor, std::unique_ptr<detail::Waiter>);
  struct Item {
    boost::asio::any_io_executor ex;
    std::unique_ptr<detail::Waiter> waiter;
  };
  std::vector<Item> items_;
  WakeupBatch* outer_;
  bool active_ = true;
};

// The copyable sending handle of an outbox.
class OutboxSender {
 public:
  OutboxSender() = default;

  // Appends a message. Returns false, and drops the message, when the
  // owner has released the receiving end or the outbox is over its bound.
  // Never waits.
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
  explicit Outbox(std::uint64_t limit_bytes = OUTBOX_LIMIT_BYTES);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  OutboxSender sender() const { return OutboxSender(state_); }

  // Moves every queued item, in push order, to the end of `out`. Returns
  // false once the outbox is closed or overflowed.
  bool take_all(std::vector<OutMessage>& out);

  // True once a push would have passed the bound.
  bool overflowed() const;

  // Sets what runs (posted to `ex`) when a push passes the bound.
  void set_overflow_handler(boost::asio::any_io_executor ex, std::function<void()> handler);
  std::uint64_t limit_bytes() const { return state_->limit_bytes; }

  // Completes when an item is queued or the outbox is closed or overflowed
  // (at once if any of these holds already). Completion runs on the handler's executor, never
  // inside a push.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          std::unique_lock<std::mutex> lock(state_->mutex);
          if (!state_->items.empty() || state_->closed || state_->overflowed) {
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
