#include "relay/connection.h"

#include <array>
#include <chrono>
#include <vector>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "relay/connection_state.h"
#include "relay/control.h"
#include "relay/display.h"
#include "relay/frame_relay.h"
#include "relay/outbox.h"
#include "base/event_log.h"
#include "base/metrics.h"
#include "base/ws_codec.h"

namespace pendra {

std::atomic<std::uint64_t> next_conn_id{1};

namespace {
void append_decimal(std::string& out, unsigned v) {
  char digits[10];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(digits[--n]);
}
}  // namespace

std::string format_endpoint(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string out;
  if (address.is_v4()) {
    // Every connection's opening line has one; digits by hand spare the
    // library's conversion and its temporary strings.
    const auto bytes = address.to_v4().to_bytes();
    out.reserve(21);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) out.push_back('.');
      append_decimal(out, bytes[i]);
    }
  } else {
    out = "[" + address.to_string() + "]";  // to_string() adds "%scope" when set
  }
  out.push_back(':');
  append_decimal(out, endpoint.port());
  return out;
}

namespace {

// Socket reads land here and go straight through the frame reader, which
// keeps only what belongs to an unfinished message. One area per thread
// serves every connection that thread runs (a read and its processing never
// suspend in between), so an idle connection holds no read buffer at all.
constexpr std::size_t READ_CHUNK_BYTES = 64u << 10;
thread_local std::uint8_t read_scratch[READ_CHUNK_BYTES];

// Reads in a row before the reading chain lets the connection's other work (its
// writes) and other connections on the thread run.
constexpr int READS_BEFORE_YIELD = 16;

// Queued messages are gathered into one write (one system call for many
// small frames), up to these bounds: 32 messages make 64 buffers, the most
// one writev takes here, and the byte bound gives a large message a write of
// its own.
constexpr std::size_t MAX_MESSAGES_PER_WRITE = 32;
constexpr std::size_t MAX_GATHERED_BYTES = 32u << 10;

// How long a connection that is closing (a close frame sent, its own or the
// answer to the peer's) waits for the peer to read that frame and close its
// side, reading and discarding whatever the peer still sends. Closing the
// socket with unread input makes the kernel send a reset, and a peer that is
// still sending then sees a write error instead of the close frame.
constexpr auto CLOSE_LINGER = std::chrono::seconds(2);

// Allocates exactly what is asked through operator new. Asio treats
// std::allocator as "no allocator given" and then serves an operation from
// the thread's recycling cache, whose blocks may be far larger than the
// operation; a distinct type makes it allocate at the operation's size.
template <class T>
struct ExactSizeAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = ExactSizeAllocator<U>;
  };
  ExactSizeAllocator() = default;
  template <class U>
  ExactSizeAllocator(const ExactSizeAllocator<U>&) noexcept {}
};

// One connection is a small object driven by completion handlers on its own
// strand rather than a coroutine: coroutine frames (one per loop, plus the
// machinery that waits for two of them) cost several KiB per connection for
// as long as it lives, where this costs the object and the one or two
// operations it has pending. Every handler holds the object alive.
//
// Its life is one state, changed only by end():
// - open: two chains of work run side by side on the strand, so that
//   reading goes on while a slow peer's write is under way and neither side
//   can starve the other:
//   - reading: the socket is read until it has nothing more, each inbound
//     message being dealt with completely before the next; then the chain
//     waits for the socket to become readable;
//   - writing: outbox items are taken in push order and written whole,
//     several in one gathered write when several are queued; then the chain
//     waits for the outbox.
// - closing (after the peer's close frame or a protocol error): the
//   connection has left its room and released its outbox. The close frame
//   goes out behind the write in flight, the sending side is shut down, and
//   input is read and discarded until the peer closes its side or
//   CLOSE_LINGER has passed;
// - closed (after any other end, or when closing is over): the socket is
//   closed, which fails whatever is pending on it.
// After every handler, advance() alone decides what the state asks for next.
// The object goes away when its last pending operation has completed.
class ConnectionTask : public std::enable_shared_from_this<ConnectionTask>, public ConnectionControl {
 public:
  using Strand = net::strand<FollowingExecutor>;

  // The bytes the client sent behind its upgrade request wait, like input
  // held behind a join, for start().
  ConnectionTask(tcp::socket socket, std::string already_read, std::shared_ptr<RoomRegistry> registry,
                 WorkerPool& workers)
      : strand_(workers.executor()), socket_(std::move(socket)), held_input_(std::move(already_read)) {
    conn_.conn_id = next_conn_id.fetch_add(1, std::memory_order_relaxed);
    conn_.registry = std::move(registry);
    conn_.outbox = outbox_.sender();
    conn_.control = this;
  }

  const Strand& strand() const { return strand_; }

  // ConnectionControl, for a join that waits for the other nodes.
  boost::asio::any_io_executor executor() override { return strand_; }
  void pause_input() override { input_paused_ = true; }
  void resume_input() override {
    input_paused_ = false;
    if (state_ != State::open) return;
    if (!held_input_.empty()) {
      std::string held = std::move(held_input_);
      held_input_.clear();
      guarded("连接读取任务异常终止：", [&] { take(reinterpret_cast<const std::uint8_t*>(held.data()), held.size()); });
    }
    if (!input_paused_ && !read_pending_) read_more();
    advance();
  }
  std::shared_ptr<void> keep_alive() override { return shared_from_this(); }
  bool open() const override { return state_ == State::open; }

  // Runs on the strand. The peer's address is needed only for the opening
  // line, so the connection does not keep it.
  void start(std::string_view peer_addr) {
    {
      // The opening line goes out with the lines of the first input (what
      // came behind the upgrade request, or is there already), and before
      // anything is written to the device.
      LogBatch lines(conn_.conn_id);
      open_and_read(peer_addr);
    }
    write_more();
    advance();
  }

 private:
  void open_and_read(std::string_view peer_addr) {
    metrics::add(metrics::Counter::connections_opened);
    log_event(conn_.conn_id, "连接建立 来源=" + std::string(peer_addr));
    // A notice that arrives after the end finds nothing to stop.
    outbox_.set_overflow_handler(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->end_for_overflow();
        self->advance();
      }
    });
    // Reads are tried first and waited for only when nothing is there. (The
    // HTTP stage has usually made the socket non-blocking already.)
    error_code ec;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    if (ec) {
      end(Ending::io_error);
    } else if (!held_input_.empty()) {
      std::string first = std::move(held_input_);
      held_input_.clear();
      guarded("连接读取任务异常终止：",
              [&] { take(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()); });
    }
    read_more();
  }

  enum class State : std::uint8_t { open, closing, closed };

  // What ended the open state.
  enum class Ending : std::uint8_t {
    peer_close,      // the peer's close frame: answered with a close frame
    protocol_error,  // the peer broke the protocol: told why in a close frame
    io_error,        // end of stream, receive or socket error: nothing to say
    write_failed,    // logged, nothing to say
    overflow,        // the peer let its backlog grow past a bound; logged
    internal,        // an exception in a handler; logged
  };

  // Runs `body`; an exception from it (such as running out of memory) ends
  // this connection with a line on standard error instead of escaping into
  // the event loop.
  template <class Body>
  void guarded(const char* what, Body&& body) {
    try {
      body();
    } catch (const std::exception& e) {
      write_stderr_line(std::string(what) + e.what());
      end(Ending::internal);
    }
  }

  // Leaves the open state: the room and the outbox are let go at once (the
  // other members hear of it now, not after the closing handshake), and the
  // socket is either closed or taken through the closing handshake with
  // `close_code`. Runs on the strand; only the first call counts.
  void end(Ending how, std::uint16_t close_code = 0) {
    if (state_ != State::open) return;
    count_end(how, close_code);
    // The leave line and the closing summary go out together (with the
    // lines of the input being handled, when that is what ends it).
    LogBatch lines(conn_.conn_id);
    if (how == Ending::write_failed) log_event(conn_.conn_id, "写回网络失败，连接中断");
    if (how == Ending::peer_close || how == Ending::protocol_error) {
      state_ = State::closing;
      close_code_ = close_code;
      linger_ = std::make_unique<net::steady_timer>(socket_.get_executor(), CLOSE_LINGER);
      linger_->async_wait(net::bind_executor(strand_, [self = shared_from_this()](error_code) {
        self->state_ = State::closed;
        self->advance();
      }));
    } else {
      state_ = State::closed;
    }
    outbox_.close();
    // What the connection still holds counts in the process's budget until
    // it goes: the message being read goes now; of the messages taken for
    // writing, only a write in flight is finished (the close frame must
    // not cut it), the rest go now too.
    reader_ = WsReader();
    incoming_counted_ = 0;
    incoming_filled_ = 0;
    outbox_.set_incoming_bytes(0, 0);
    if (writing_) {
      drop_taken(flight_end_);
    } else {
      release_write_state();
    }
    teardown();
  }

  static void count_end(Ending how, std::uint16_t close_code) {
    static constexpr metrics::Counter BY_ENDING[] = {
        metrics::Counter::ends_peer_close,  metrics::Counter::ends_protocol_error, metrics::Counter::ends_io_error,
        metrics::Counter::ends_write_failed, metrics::Counter::ends_overflow,       metrics::Counter::ends_internal,
    };
    metrics::add(BY_ENDING[static_cast<std::size_t>(how)]);
    const bool handshake = how == Ending::peer_close || how == Ending::protocol_error;
    metrics::count_close(handshake ? close_code : 0);
  }

  // The one place that acts on the state once a handler has run.
  void advance() {
    if (state_ == State::closing) {
      // The close frame must not land inside a message that is part-way
      // out: it waits for the write in flight.
      if (writing_ || close_frame_state_ == CloseFrame::in_flight) return;
      if (close_frame_state_ == CloseFrame::unsent) send_close_frame();
      if (close_frame_state_ == CloseFrame::sent && peer_done_) state_ = State::closed;
      if (close_frame_state_ == CloseFrame::failed) state_ = State::closed;
    }
    if (state_ == State::closed && !socket_closed_) {
      socket_closed_ = true;
      error_code ignored;
      socket_.close(ignored);
      if (linger_) linger_->cancel();
      // A write that was under way is failed by the close; what the writing
      // chain still held goes now.
      if (!writing_) release_write_state();
    }
  }

  // The reading chain: reads what is there, then waits for more. Once the
  // connection is closing, what arrives is read and dropped.
  void read_more() {
    guarded("连接读取任务异常终止：", [&] {
      for (int reads = 0; state_ != State::closed;) {
        if (state_ == State::open && input_paused_) return;  // resume_input() reads on
        error_code ec;
        std::size_t n = socket_.read_some(net::buffer(read_scratch), ec);
        if (ec == net::error::would_block || ec == net::error::try_again) {
          wait_readable();
          return;
        }
        if (ec) {
          // The end of the stream or a receive error: no line of its own.
          if (state_ == State::open) {
            end(Ending::io_error);
          } else {
            peer_done_ = true;
          }
          return;
        }
        if (state_ == State::open) take(read_scratch, n);
        if (n < sizeof read_scratch) {
          // The socket had less than a chunk: it is drained, so wait at once
          // rather than spend a read on hearing so.
          wait_readable();
          return;
        }
        if (++reads == READS_BEFORE_YIELD) {
          // Let the writes of this connection and other connections run.
          read_pending_ = true;
          net::post(strand_, [self = shared_from_this()] {
            self->read_pending_ = false;
            self->read_more();
            self->advance();
          });
          return;
        }
      }
    });
  }

  // Handles the bytes, then lets the recipients of what they carried write
  // at once. The lines logged meanwhile go out together first: a device is
  // never sent what a line tells of before the line is written.
  void take(const std::uint8_t* data, std::size_t n) {
    WakeupBatch wakeups;
    {
      LogBatch lines(conn_.conn_id);
      consume(data, n);
      count_incoming();
    }
    wakeups.flush();
  }

  // Tells the outbox's account what the message under assembly holds now:
  // the buffer's capacity, the memory it takes, and the bytes that have
  // arrived, by which the connection is ranked against others when the
  // budget is passed. A growth that passes the process's budget may end
  // this connection (or another holding more), through the overflow
  // handler.
  void count_incoming() {
    // An empty buffer's inline capacity is part of the connection object,
    // not memory of its own.
    static const std::size_t INLINE = std::string().capacity();
    const std::size_t capacity = state_ == State::open ? reader_.buffered_capacity() : 0;
    const std::uint64_t held = capacity > INLINE ? capacity : 0;
    const std::uint64_t filled = held > 0 ? reader_.buffered_bytes() : 0;
    if (held != incoming_counted_ || filled != incoming_filled_) {
      incoming_counted_ = held;
      incoming_filled_ = filled;
      outbox_.set_incoming_bytes(held, filled);
    }
  }

  // Hands every event in the bytes on, until the connection leaves the open
  // state (a close frame or a protocol error ends it).
  void consume(const std::uint8_t* data, std::size_t n) {
    while (n > 0 && state_ == State::open) {
      if (input_paused_) {
        // A join waits for the other nodes: what follows it is handled once
        // the join is done. The reading chain reads nothing meanwhile, so
        // this holds at most one read's worth.
        held_input_.append(reinterpret_cast<const char*>(data), n);
        return;
      }
      WsEvent ev;
      std::size_t used = reader_.feed(data, n, ev);
      data += used;
      n -= used;
      switch (ev.kind) {
        case WsEvent::Kind::none:
          break;
        case WsEvent::Kind::text: {
          ++conn_.text_messages;
          std::string text = reader_.take_message();
          count_incoming();
          handle_text(conn_, text);
          break;
        }
        case WsEvent::Kind::binary:
          // The bytes move into the shared frame without a copy (and from
          // this connection's count to the recipients' queues); the next
          // message starts in a fresh buffer.
          relay_frame(conn_, *conn_.registry, std::make_shared<const std::string>(reader_.take_message()));
          count_incoming();
          break;
        case WsEvent::Kind::ping:
          metrics::add(metrics::Counter::ws_pings);
          // Answered with the same payload; the answer queues behind what is
          // already on the way to the peer (past a few waiting answers, it
          // replaces the latest one that has not gone out yet).
          outbox_.sender().push(
              OutMessage{std::make_shared<const std::string>(reader_.control_payload()), false, true});
          break;
        case WsEvent::Kind::pong:
          metrics::add(metrics::Counter::ws_pongs);
          break;
        case WsEvent::Kind::close:
          log_event(conn_.conn_id, "收到关闭请求");
          end(Ending::peer_close, ev.code == 0 ? ws_close::normal : ev.code);
          break;
        case WsEvent::Kind::error:
          end(Ending::protocol_error, ev.code);
          break;
      }
    }
  }

  // Writes the close frame: at once when the socket takes it, else the rest
  // asynchronously. Once it is out, the sending side is shut down, so the
  // peer reads the end of the stream right behind it.
  void send_close_frame() {
    close_frame_ = {0x88, 2, static_cast<std::uint8_t>(close_code_ >> 8), static_cast<std::uint8_t>(close_code_)};
    error_code ec;
    std::size_t n = socket_.write_some(net::buffer(close_frame_), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      ec = {};
      n = 0;
    }
    if (ec) {
      close_frame_state_ = CloseFrame::failed;
      return;
    }
    if (n == close_frame_.size()) {
      close_frame_sent();
      return;
    }
    close_frame_state_ = CloseFrame::in_flight;
    net::async_write(socket_, net::buffer(close_frame_.data() + n, close_frame_.size() - n),
                     net::bind_executor(strand_, [self = shared_from_this()](error_code wec, std::size_t) {
                       if (wec) {
                         self->close_frame_state_ = CloseFrame::failed;
                       } else {
                         self->close_frame_sent();
                       }
                       self->advance();
                     }));
  }

  void close_frame_sent() {
    close_frame_state_ = CloseFrame::sent;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  void wait_readable() {
    read_pending_ = true;
    auto readable = [self = shared_from_this()](error_code ec) {
      self->read_pending_ = false;
      if (ec) {
        if (self->state_ == State::open) self->end(Ending::io_error);
        self->peer_done_ = true;
      } else {
        self->read_more();
      }
      self->advance();
    };
    // An idle connection holds this wait for as long as it is idle, so its
    // operation is allocated at its own size: Asio's default would take a
    // block that the thread's recycling cache kept from a larger operation
    // (the upgrade's HTTP read, several hundred bytes) and hold that instead.
    socket_.async_wait(tcp::socket::wait_read,
                       net::bind_allocator(ExactSizeAllocator<void>(), net::bind_executor(strand_, std::move(readable))));
  }

  // The writing chain: writes what the outbox holds, then waits for more.
  // Each gathered write is first tried at once, which is how nearly every
  // write ends (the socket's buffer takes it); only the rest of a write the
  // socket could not take goes through an asynchronous write.
  void write_more() {
    guarded("连接写入任务异常终止：", [&] { write_ready(); });
  }

  void write_ready() {
    while (state_ == State::open) {
      if (next_ == batch_.size()) {
        batch_.clear();
        next_ = 0;
        if (!outbox_.take_all(batch_)) {
          // Closed by end(), or overflowed: its owner hears of that through
          // the overflow handler, but may be right here first.
          if (outbox_.overflowed()) end_for_overflow();
          return;
        }
        if (batch_.empty()) {
          park_writer();
          return;
        }
      }
      const std::size_t end_index = gather(next_);
      const std::size_t bytes = net::buffer_size(buffers_);
      error_code ec;
      std::size_t n = socket_.write_some(buffers_, ec);
      if (ec == net::error::would_block || ec == net::error::try_again) {
        ec = {};
        n = 0;
      }
      if (ec) {
        end(Ending::write_failed);
        return;
      }
      if (n == bytes) {
        slice_written(end_index);
        continue;
      }
      drop_front(n);
      writing_ = true;
      flight_end_ = end_index;
      auto written = [self = shared_from_this(), end_index](error_code wec, std::size_t) {
        self->writing_ = false;
        if (wec) {
          self->end(Ending::write_failed);
        } else {
          self->slice_written(end_index);
          self->write_more();
        }
        if (self->state_ != State::open) self->release_write_state();
        self->advance();
      };
      net::async_write(socket_, buffers_, net::bind_executor(strand_, std::move(written)));
      return;
    }
  }

  // Waits for the outbox. The write chain's vectors keep a small capacity
  // for the next batch; after a large batch they are let go.
  void park_writer() {
    if (batch_.capacity() > MAX_MESSAGES_PER_WRITE) {
      batch_ = {};
      buffers_ = {};
      headers_ = {};
    }
    outbox_.async_wait(net::bind_executor(strand_, [self = shared_from_this()] {
      self->write_more();
      self->advance();
    }));
  }

  // Fills buffers_ with the frames of batch_[first..end) and returns end:
  // each message one whole frame, in push order, with no copy of its
  // payload.
  std::size_t gather(std::size_t first) {
    std::size_t end = first + 1;
    std::size_t gathered = size_of(batch_[first]);
    while (end < batch_.size() && end - first < MAX_MESSAGES_PER_WRITE &&
           gathered + size_of(batch_[end]) <= MAX_GATHERED_BYTES) {
      gathered += size_of(batch_[end]);
      ++end;
    }
    headers_.resize(end - first);
    buffers_.clear();
    for (std::size_t i = first; i < end; ++i) {
      const OutMessage& m = batch_[i];
      WsOpcode op = m.pong ? WsOpcode::pong : m.binary ? WsOpcode::binary : WsOpcode::text;
      std::uint8_t* header = headers_[i - first].data();
      buffers_.emplace_back(header, encode_frame_header(header, op, size_of(m)));
      if (size_of(m) > 0) buffers_.emplace_back(m.data->data(), m.data->size());
    }
    return end;
  }

  // Drops the first `n` bytes of buffers_ (what the socket took).
  void drop_front(std::size_t n) {
    std::size_t i = 0;
    while (i < buffers_.size() && n >= buffers_[i].size()) n -= buffers_[i++].size();
    buffers_.erase(buffers_.begin(), buffers_.begin() + static_cast<std::ptrdiff_t>(i));
    if (n > 0) buffers_.front() += n;
  }

  // batch_[next_..end) is written: its cost leaves the outbox's count and
  // its payloads are let go.
  void slice_written(std::size_t end) {
    std::uint64_t cost = 0;
    for (std::size_t i = next_; i < end; ++i) {
      cost += message_cost(batch_[i]);
      batch_[i].data.reset();
    }
    outbox_.written(cost);
    next_ = end;
  }

  // Drops batch_[from..], reporting it to the outbox's account.
  void drop_taken(std::size_t from) {
    from = std::max(from, next_);
    if (from >= batch_.size()) return;
    std::uint64_t cost = 0;
    for (std::size_t i = from; i < batch_.size(); ++i) cost += message_cost(batch_[i]);
    batch_.resize(from);
    outbox_.written(cost);
  }

  // What the writing chain holds once it will write no more: the messages
  // taken and not written are dropped.
  void release_write_state() {
    drop_taken(next_);
    batch_ = {};
    buffers_ = {};
    headers_ = {};
    next_ = 0;
  }

  static std::size_t size_of(const OutMessage& m) { return m.data ? m.data->size() : 0; }

  // Ends the connection because its peer let its backlog pass a bound: its
  // own, or the process's budget while it held the largest backlog. Runs on
  // the strand.
  void end_for_overflow() {
    if (state_ != State::open) return;
    const OverflowReason reason = outbox_.overflow_reason();
    if (reason == OverflowReason::process_budget) {
      log_event(conn_.conn_id, "待发送数据总量超过全局上限，积压最多的连接被中断 全局上限字节数=" +
                                   std::to_string(OutboxBudget::process().limit_bytes()));
    } else if (reason == OverflowReason::process_budget_incoming) {
      log_event(conn_.conn_id, "未收完的消息与待发送数据总量超过全局上限，占用最多的连接被中断 全局上限字节数=" +
                                   std::to_string(OutboxBudget::process().limit_bytes()));
    } else {
      log_event(conn_.conn_id,
                "待发送数据积压超过上限，连接中断 上限字节数=" + std::to_string(outbox_.limit_bytes()));
    }
    end(Ending::overflow);
  }

  // Leaves the room (telling the members that remain) and writes the
  // closing summary. Runs once, from end().
  void teardown() {
    if (conn_.current_room) {
      std::string code = std::move(*conn_.current_room);
      conn_.current_room.reset();
      ClusterLink* cluster = conn_.registry->cluster();
      auto reg = conn_.registry->lock();
      LeaveResult left = reg.leave_room(code, conn_.conn_id);
      // On a cluster the other nodes tell their own members, and the link
      // tells the members here too, once the leave has its place in the
      // room's order on the store; the room lives on while any node holds a
      // member of it.
      const std::size_t remote = cluster && !left.no_room ? cluster->remote_members(code) : 0;
      const bool link_tells = cluster && cluster->leave(code, conn_.conn_id, true);
      if (!left.no_room) {
        std::string suffix = " 房间已销毁";
        if (!left.room_removed || remote > 0) {
          if (link_tells) {
            suffix = " 按房间顺序通知其他设备";
          } else {
            for (const OutboxSender& other : left.remaining) send_json_text(other, peer_left_json());
            suffix = " 已通知其他设备";
          }
        }
        if (cluster) suffix += remote_suffix(remote);
        log_event(conn_.conn_id, "离开房间 房间=" + mask_room_code(code) +
                                     " 剩余成员=" + std::to_string(left.remaining_count + remote) + suffix);
      }
    }
    metrics::add(metrics::Counter::connections_closed);
    log_event(conn_.conn_id, "连接关闭 文本消息=" + std::to_string(conn_.text_messages) +
                                 " 密钥帧=" + std::to_string(conn_.key_frames) +
                                 " 数据帧=" + std::to_string(conn_.data_frames) +
                                 " 累计转发字节=" + std::to_string(conn_.forwarded_bytes));
  }

  enum class CloseFrame : std::uint8_t { unsent, in_flight, sent, failed };

  // Serialises everything the connection does; see WorkerPool for where
  // the work runs. The socket belongs to one worker's context, whose epoll
  // reports its readiness.
  Strand strand_;
  tcp::socket socket_;
  WsReader reader_;
  Outbox outbox_;
  Connection conn_;
  // The writing chain's current batch, and the frame headers and buffers of
  // the write in flight (batch_[next_..] is still to be written).
  std::vector<OutMessage> batch_;
  std::vector<std::array<std::uint8_t, 10>> headers_;
  std::vector<net::const_buffer> buffers_;
  std::size_t next_ = 0;
  std::size_t flight_end_ = 0;  // batch_[next_..flight_end_) is the write in flight
  // The reader's buffer as last reported to the outbox's account: its
  // capacity and the bytes in it.
  std::uint64_t incoming_counted_ = 0;
  std::uint64_t incoming_filled_ = 0;
  // Made only when the connection starts closing, so an open connection
  // holds no timer.
  std::unique_ptr<net::steady_timer> linger_;
  // Input that arrived behind a join still waiting for the other nodes, and
  // before start() the bytes that came behind the upgrade request.
  std::string held_input_;
  bool input_paused_ = false;
  std::array<std::uint8_t, 4> close_frame_{};
  State state_ = State::open;
  CloseFrame close_frame_state_ = CloseFrame::unsent;
  std::uint16_t close_code_ = 0;
  bool peer_done_ = false;      // the peer's side has ended (or failed) while closing
  bool socket_closed_ = false;
  bool read_pending_ = false;   // the reading chain waits for a handler
  bool writing_ = false;        // a gathered write is in flight
};

}  // namespace

void run_connection(tcp::socket socket, std::string already_read, tcp::endpoint peer,
                    std::shared_ptr<RoomRegistry> registry, WorkerPool& workers) {
  auto task = std::make_shared<ConnectionTask>(std::move(socket), std::move(already_read), std::move(registry), workers);
  auto strand = task->strand();
  net::dispatch(strand, [task = std::move(task), addr = format_endpoint(peer)] { task->start(addr); });
}

}  // namespace pendra
