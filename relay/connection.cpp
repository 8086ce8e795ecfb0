#include "relay/connection.h"

#include <array>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "relay/connection_state.h"
#include "relay/control.h"
#include "relay/display.h"
#include "relay/frame_relay.h"
#include "relay/outbox.h"
#include "server/event_log.h"
#include "server/ws_codec.h"

namespace pendra {

std::atomic<std::uint64_t> next_conn_id{1};

std::string format_endpoint(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string port = std::to_string(endpoint.port());
  if (address.is_v4()) return address.to_string() + ":" + port;
  return "[" + address.to_string() + "]:" + port;  // to_string() adds "%scope" when set
}

namespace {

using net::use_awaitable;
constexpr auto as_tuple_awaitable = net::as_tuple(use_awaitable);

// Socket reads land here and go straight through the frame reader, which
// keeps only what belongs to an unfinished message. One area per thread
// serves every connection that thread runs (a read and its processing never
// suspend in between), so an idle connection holds no read buffer at all.
constexpr std::size_t READ_CHUNK_BYTES = 64u << 10;
thread_local std::uint8_t read_scratch[READ_CHUNK_BYTES];

// Reads in a row before the read loop lets the connection's other work (its
// writes) and other connections on the thread run.
constexpr int READS_BEFORE_YIELD = 16;

// Queued messages are gathered into one write (one system call for many
// small frames), up to these bounds: 32 messages make 64 buffers, the most
// one writev takes here, and the byte bound keeps each write to a size the
// kernel can send in pieces. Measured: with writes of 128 KiB, a peer whose
// receive window had shrunk to a few KiB got its backlog at about 40 KB/s
// (the kernel waits for window probes instead of sending what fits), while
// with writes of up to 64 KiB it got it at full speed; 32 KiB leaves a
// margin and still gathers 32 frames of 1 KiB.
constexpr std::size_t MAX_MESSAGES_PER_WRITE = 32;
constexpr std::size_t MAX_GATHERED_BYTES = 32u << 10;

// Why a read loop and a write loop side by side rather than one loop that
// waits on "socket or outbox": a read and a write may then be in flight at
// once, so reading goes on while a slow peer's write is under way, and
// neither side can starve the other. Both loops run on the connection's
// strand: the read loop deals with each inbound message completely before
// the next; the write loop takes outbox items in push order and writes them
// whole, several in one gathered write when several are queued. Either loop
// ending stops the other: the socket is closed (failing whatever is pending,
// which is now harmless) and the outbox is closed (waking a parked write
// loop). Teardown then runs once, after both have returned.
class ConnectionTask {
 public:
  ConnectionTask(tcp::socket socket, std::string already_read, tcp::endpoint peer,
                 std::shared_ptr<RoomRegistry> registry)
      : socket_(std::move(socket)), already_read_(std::move(already_read)) {
    conn_.conn_id = next_conn_id.fetch_add(1, std::memory_order_relaxed);
    conn_.peer_addr = format_endpoint(peer);
    conn_.registry = std::move(registry);
    conn_.outbox = outbox_.sender();
  }

  net::awaitable<void> run() {
    using namespace net::experimental::awaitable_operators;
    log_event(conn_.conn_id, "连接建立 来源=" + conn_.peer_addr);
    // Reads are tried first and waited for only when nothing is there.
    error_code ec;
    socket_.non_blocking(true, ec);
    // Runs on this strand, like everything else of the connection; the weak
    // handle makes a notice that arrives after the end a no-op. (The
    // executor is fetched in a statement of its own: GCC 12 destroys
    // temporaries twice in a full-expression that also holds a co_await.)
    strand_ = co_await net::this_coro::executor;
    outbox_.set_overflow_handler(strand_, [alive = std::weak_ptr<ConnectionTask*>(alive_)] {
      if (auto self = alive.lock()) (*self)->end_for_overflow();
    });
    if (ec) {
      stop();
    } else {
      co_await (read_loop() && write_loop());
    }
    teardown();
  }

 private:
  net::awaitable<void> read_loop() {
    try {
      if (!already_read_.empty()) {
        std::string first = std::move(already_read_);
        if (!consume(reinterpret_cast<const std::uint8_t*>(first.data()), first.size())) {
          stop();
          co_return;
        }
      }
      int reads = 0;
      while (!stopping_) {
        error_code ec;
        std::size_t n = socket_.read_some(net::buffer(read_scratch), ec);
        if (ec == net::error::would_block || ec == net::error::try_again) {
          reads = 0;
          auto [wec] = co_await socket_.async_wait(tcp::socket::wait_read, as_tuple_awaitable);
          if (wec) break;
          continue;
        }
        if (ec) break;  // the end of the stream or a receive error: no line of its own
        if (!consume(read_scratch, n)) break;
        if (++reads == READS_BEFORE_YIELD) {
          reads = 0;
          co_await net::post(strand_, use_awaitable);
        }
      }
    } catch (const std::exception& e) {
      write_stderr_line(std::string("连接读取任务异常终止：") + e.what());
    }
    stop();
  }

  // Hands every event in the bytes on. Returns false when the connection
  // must end (a close frame or a protocol error).
  bool consume(const std::uint8_t* data, std::size_t n) {
    while (n > 0 && !stopping_) {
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
          handle_text(conn_, text);
          break;
        }
        case WsEvent::Kind::binary:
          // The bytes move into the shared frame without a copy; the next
          // message starts in a fresh buffer.
          relay_frame(conn_, *conn_.registry, std::make_shared<const std::string>(reader_.take_message()));
          break;
        case WsEvent::Kind::ping:
          // Answered with the same payload; the answer queues behind what is
          // already on the way to the peer.
          outbox_.sender().push(
              OutMessage{std::make_shared<const std::string>(reader_.control_payload()), false, true});
          break;
        case WsEvent::Kind::pong:
          break;
        case WsEvent::Kind::close:
          log_event(conn_.conn_id, "收到关闭请求");
          send_close_now(ev.code == 0 ? ws_close::normal : ev.code);
          return false;
        case WsEvent::Kind::error:
          send_close_now(ev.code);
          return false;
      }
    }
    return !stopping_;
  }

  // The closing handshake's frame, sent on a best-effort basis: only when no
  // message is part-way out (a frame must not land inside another) and only
  // if the socket takes it at once. The connection ends right after; nothing
  // waits for the peer's answer.
  void send_close_now(std::uint16_t code) {
    if (writing_ || stopping_) return;
    std::uint8_t frame[4] = {0x88, 2, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
    error_code ignored;
    socket_.write_some(net::buffer(frame), ignored);
  }

  net::awaitable<void> write_loop() {
    try {
      std::vector<OutMessage> batch;
      std::vector<net::const_buffer> buffers;
      std::vector<std::array<std::uint8_t, 10>> headers;
      while (!stopping_) {
        if (!outbox_.take_all(batch)) {
          if (outbox_.overflowed()) end_for_overflow();
          break;
        }
        if (batch.empty()) {
          // An idle connection keeps none of these.
          batch = {};
          buffers = {};
          headers = {};
          co_await outbox_.async_wait(use_awaitable);
          continue;
        }
        // Queued messages go out in gathered writes: each message is one
        // whole frame, in push order, with no copy of its payload.
        bool failed = false;
        for (std::size_t next = 0; next < batch.size() && !failed && !stopping_;) {
          std::size_t end = next + 1;
          std::size_t gathered = batch[next].data ? batch[next].data->size() : 0;
          while (end < batch.size() && end - next < MAX_MESSAGES_PER_WRITE) {
            std::size_t size = batch[end].data ? batch[end].data->size() : 0;
            if (gathered + size > MAX_GATHERED_BYTES) break;
            gathered += size;
            ++end;
          }
          headers.resize(end - next);
          buffers.clear();
          std::uint64_t total = 0;
          for (std::size_t i = next; i < end; ++i) {
            const OutMessage& m = batch[i];
            WsOpcode op = m.pong ? WsOpcode::pong : m.binary ? WsOpcode::binary : WsOpcode::text;
            std::size_t size = m.data ? m.data->size() : 0;
            std::uint8_t* header = headers[i - next].data();
            buffers.emplace_back(header, encode_frame_header(header, op, size));
            if (size > 0) buffers.emplace_back(m.data->data(), size);
            total += size;
          }
          writing_ = true;
          auto [ec, n] = co_await net::async_write(socket_, buffers, as_tuple_awaitable);
          writing_ = false;
          outbox_.written(total);
          for (std::size_t i = next; i < end; ++i) batch[i].data.reset();
          next = end;
          if (ec) {
            if (!stopping_) log_event(conn_.conn_id, "写回网络失败，连接中断");
            failed = true;
          }
        }
        batch.clear();
        if (failed) break;
      }
    } catch (const std::exception& e) {
      write_stderr_line(std::string("连接写入任务异常终止：") + e.what());
    }
    stop();
  }

  // Ends the connection because its peer has let more than the outbox bound
  // pile up. Runs on the strand.
  void end_for_overflow() {
    if (stopping_) return;
    log_event(conn_.conn_id, "待发送数据积压超过上限，连接中断 上限字节数=" + std::to_string(outbox_.limit_bytes()));
    stop();
  }

  // Ends both loops. Runs on the strand; idempotent.
  void stop() {
    if (stopping_) return;
    stopping_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
    outbox_.close();
  }

  void teardown() {
    if (conn_.current_room) {
      std::string code = std::move(*conn_.current_room);
      conn_.current_room.reset();
      auto reg = conn_.registry->lock();
      LeaveResult left = reg.leave_room(code, conn_.conn_id);
      if (!left.no_room) {
        const char* suffix = " 房间已销毁";
        if (!left.room_removed) {
          for (const OutboxSender& other : left.remaining) send_json_text(other, peer_left_json());
          suffix = " 已通知其他设备";
        }
        log_event(conn_.conn_id, "离开房间 房间=" + mask_room_code(code) +
                                     " 剩余成员=" + std::to_string(left.remaining_count) + suffix);
      }
    }
    log_event(conn_.conn_id, "连接关闭 文本消息=" + std::to_string(conn_.text_messages) +
                                 " 密钥帧=" + std::to_string(conn_.key_frames) +
                                 " 数据帧=" + std::to_string(conn_.data_frames) +
                                 " 累计转发字节=" + std::to_string(conn_.forwarded_bytes));
  }

  tcp::socket socket_;
  net::any_io_executor strand_;
  std::string already_read_;
  WsReader reader_;
  Outbox outbox_;
  Connection conn_;
  std::shared_ptr<ConnectionTask*> alive_ = std::make_shared<ConnectionTask*>(this);
  bool stopping_ = false;
  bool writing_ = false;
};

}  // namespace

net::awaitable<void> run_connection(tcp::socket socket, std::string already_read, tcp::endpoint peer,
                                    std::shared_ptr<RoomRegistry> registry) {
  ConnectionTask task(std::move(socket), std::move(already_read), peer, std::move(registry));
  co_await task.run();
}

}  // namespace pendra
