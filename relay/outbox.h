#pragma once
// A connection's queue of outgoing WebSocket messages: many producers (any
// task may push), one consumer (the connection's own writing chain).
//
// A push never waits: it appends under a short mutex and, if the consumer is
// parked, queues its wake-up for the consumer's executor. It is therefore safe
// under the registry lock. Items pushed by one producer are taken in push
// order.
//
// The queue counts what it holds (pushed and not yet written) at each
// message's real cost: its payload plus a fixed charge for the allocation,
// the frame header and the queue entry, so that a flood of empty messages
// costs what it takes. Its owner also reports here the buffer of the
// message it is reading (a message sent in fragments is held until its last
// fragment), so that one account covers all the memory a connection makes
// the server hold for it, in either direction. Two bounds apply:
// - per connection, far above anything a working device queues: a peer that
//   stops reading while others keep sending would otherwise make the
//   server's memory grow until the operating system kills the whole
//   process. A push that would pass it fails, marks the outbox overflowed
//   and tells its owner, which ends that one connection;
// - for the whole process (OutboxBudget): many stalled readers, or many
//   devices each holding a large unfinished message, each under its own
//   bound, could still take all the memory there is. When a push or a
//   growing inbound buffer takes the total past the budget, the connection
//   holding the most is overflowed in the same way, whoever caused it.
// Every push onto an overflowed outbox fails. What an ended connection
// still holds (the messages its writer had taken, its inbound buffer) stays
// counted until its owner reports it freed.
//
// Pongs are answered one per ping while few wait (MAX_QUEUED_PONGS); past
// that, a newer ping's answer replaces the payload of the latest pong still
// queued (RFC 6455 5.5.3 lets an endpoint answer only the most recent
// ping), so a flood of pings cannot grow memory.

#include <algorithm>
#include <atomic>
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

// What a queued message costs besides its payload: the shared payload's
// allocation (control block and string, 64 bytes with the allocator's own
// header), its queue entry (24 bytes, up to twice that with the vector's
// spare capacity) and the frame header the writer builds for it.
inline constexpr std::uint64_t OUTBOX_MESSAGE_OVERHEAD = 128;

// Pongs that wait one behind the other before newer ones replace the latest:
// a client that sends a few pings back to back and counts its pongs gets
// them all, and a flood holds at most this many (each at most 125 bytes).
inline constexpr std::size_t MAX_QUEUED_PONGS = 16;

inline std::uint64_t message_cost(const OutMessage& m) {
  return (m.data ? m.data->size() : 0) + OUTBOX_MESSAGE_OVERHEAD;
}

// Why an outbox stopped taking messages.
enum class OverflowReason : std::uint8_t {
  connection_bound,         // its own backlog passed OUTBOX_LIMIT_BYTES
  process_budget,           // the process's total passed the budget and it held the most, mostly queued
  process_budget_incoming,  // the same, mostly in the unfinished message it was sending
};

class OutboxBudget;

// The process-wide budget for queued bytes, given the memory the process may
// use: a quarter of it, leaving the rest to the frames being read, the
// sockets' own buffers and everything else, but never less than one
// connection's bound, so that a working device's 64 MiB messages, counted
// once per recipient, always fit.
inline std::uint64_t queue_budget_for(std::uint64_t usable_memory_bytes) {
  return std::max<std::uint64_t>(usable_memory_bytes / 4, OUTBOX_LIMIT_BYTES);
}

namespace detail {
// The outbox code's access to an account's private counters (outbox.cpp).
struct BudgetOps;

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
  // What this outbox counts in its account, all changed under `mutex` (and
  // charged to the account under it too, so that the account never lags
  // behind a message a writer may already have taken):
  // - queued_bytes: pushed and not yet written, while the outbox is open;
  // - incoming_bytes: the owner's buffer for the message it is reading
  //   (its capacity);
  // - retained_bytes: taken and not yet written when the outbox closed or
  //   overflowed; the owner reports them freed through written().
  // Besides, not counted: incoming_filled, the bytes of that buffer that
  // have arrived, by which the account ranks holders. These three are read
  // without the mutex by the account when it looks for the largest holder.
  std::atomic<std::uint64_t> queued_bytes{0};
  std::atomic<std::uint64_t> incoming_bytes{0};
  std::atomic<std::uint64_t> incoming_filled{0};
  std::uint64_t retained_bytes = 0;
  std::uint64_t limit_bytes = OUTBOX_LIMIT_BYTES;
  static constexpr std::size_t NO_PONG = static_cast<std::size_t>(-1);
  std::size_t last_pong_index = NO_PONG;  // position of the latest queued pong in `items`
  std::size_t queued_pongs = 0;           // pongs in `items`
  bool closed = false;             // the receiving end is gone
  bool overflowed = false;         // no push is taken any more
  // Set with `closed` or `overflowed`: the account no longer picks it.
  std::atomic<bool> ended{false};
  // Overflowed: what it still holds is on its way out, and the account does
  // not end others for it (its owner lets it go as soon as it hears).
  bool releasing = false;
  OverflowReason overflow_reason = OverflowReason::connection_bound;
  // The process-wide account this outbox's bytes count in, and its links in
  // that account's list of outboxes (guarded by the account's mutex).
  OutboxBudget* budget = nullptr;
  OutboxState* prev = nullptr;
  OutboxState* next = nullptr;
  // The parked consumer and the executor it resumes on.
  std::unique_ptr<Waiter> waiter;
  boost::asio::any_io_executor waiter_executor;
  // Told once when the outbox overflows: the owner may be stuck in a write to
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

// The process-wide account of queued and inbound bytes: every outbox counts
// in one, and when the total passes the limit, the outbox whose connection
// holds the most (backlog plus the bytes of its unfinished inbound message
// that have arrived) is overflowed (its messages dropped, its owner told)
// until the total is back under the limit. The total counts an inbound
// buffer at its capacity, the memory it takes; the choice of whom to end
// goes by the bytes that have arrived, which is what the peer has sent: a
// buffer grows ahead of its contents (up to fourfold), and by its capacity
// a device part-way into a message would be ended before one that has sent
// nearly twice as much into a buffer of the same size. The sender whose push tipped it over is never blamed for someone
// else's slowness: it only loses its place if it holds the most itself; and
// a device sending small messages never holds the most.
//
// Every charge is made under the mutex of the outbox it belongs to, before
// the message can be taken, so the total never falls below what is really
// held (it would wrap round, being unsigned). Bytes of overflowed outboxes
// that their owners have not yet let go count in the total but are left
// out when deciding whether to end more connections.
//
// Lock order: the account's mutex, then an outbox's mutex. Nothing holding
// an outbox's mutex calls shed().
class OutboxBudget {
 public:
  explicit OutboxBudget(std::uint64_t limit_bytes) : limit_(limit_bytes) {}
  OutboxBudget(const OutboxBudget&) = delete;
  OutboxBudget& operator=(const OutboxBudget&) = delete;

  std::uint64_t limit_bytes() const { return limit_.load(std::memory_order_relaxed); }
  void set_limit_bytes(std::uint64_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  std::uint64_t total_bytes() const { return total_.load(std::memory_order_relaxed); }
  // The part of the total that overflowed outboxes' owners are letting go.
  std::uint64_t releasing_bytes() const { return releasing_.load(std::memory_order_relaxed); }

  // The account every outbox uses unless it is given another; its limit is
  // set once at start-up (unlimited until then).
  static OutboxBudget& process();

 private:
  friend class Outbox;
  friend class OutboxSender;
  friend struct detail::BudgetOps;
  void attach(detail::OutboxState* s);
  void detach(detail::OutboxState* s);
  void add(std::uint64_t bytes) { total_.fetch_add(bytes, std::memory_order_relaxed); }
  void remove(std::uint64_t bytes) { total_.fetch_sub(bytes, std::memory_order_relaxed); }
  bool passed() const { return total_bytes() - std::min(total_bytes(), releasing_bytes()) > limit_bytes(); }
  // Overflows the largest holders until the total, less what is being
  // released, is within the limit. Takes the account's mutex, then each
  // chosen outbox's.
  void shed();

  std::atomic<std::uint64_t> limit_;
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> releasing_{0};
  std::mutex mutex_;  // guards the list of outboxes
  detail::OutboxState* head_ = nullptr;
};

// The copyable sending handle of an outbox.
class OutboxSender {
 public:
  OutboxSender() = default;

  // Appends a message. A pong beyond MAX_QUEUED_PONGS waiting replaces the
  // payload of the latest one instead of queueing behind it. Returns false, and drops the message,
  // when the owner has released the receiving end or the outbox has
  // overflowed. Never waits.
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
  explicit Outbox(std::uint64_t limit_bytes = OUTBOX_LIMIT_BYTES, OutboxBudget& budget = OutboxBudget::process());
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  OutboxSender sender() const { return OutboxSender(state_); }

  // Moves every queued item, in push order, to the end of `out`. Returns
  // false once the outbox is closed or overflowed.
  bool take_all(std::vector<OutMessage>& out);

  // True once the outbox has overflowed, and why.
  bool overflowed() const;
  OverflowReason overflow_reason() const;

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

  // Reports that taken items costing `bytes` (message_cost) have been
  // written (or dropped), also after the outbox has closed or overflowed.
  void written(std::uint64_t bytes);
  std::uint64_t queued_bytes() const;
  // Taken, not yet reported written, when the outbox closed or overflowed.
  std::uint64_t retained_bytes() const;

  // Reports the buffer the owner now holds for the message it is reading:
  // `bytes` of memory (its capacity), which is what the account counts, of
  // which `filled` have arrived, which is what ranks this connection among
  // the holders. More than before may pass the process's budget and
  // overflow the largest holder, this one included. Once the outbox has
  // closed or overflowed only less is taken: the owner is letting go.
  void set_incoming_bytes(std::uint64_t bytes, std::uint64_t filled);
  // The same for a buffer filled to its capacity.
  void set_incoming_bytes(std::uint64_t bytes) { set_incoming_bytes(bytes, bytes); }
  std::uint64_t incoming_bytes() const;

  // Releases the receiving end: queued items are dropped, later pushes fail
  // and a pending wait completes. What the owner has taken and not written,
  // and its inbound buffer, count on until reported freed (or until the
  // Outbox is destroyed).
  void close();

 private:
  std::shared_ptr<detail::OutboxState> state_;
};

}  // namespace pendra
