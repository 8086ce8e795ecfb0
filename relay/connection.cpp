#include "relay/connection.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "relay/connection_state.h"
#include "relay/control.h"
#include "relay/display.h"
#include "relay/frame_relay.h"
#include "relay/outbox.h"
#include "server/event_log.h"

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

// Why a read loop and a write loop side by side rather than one loop that
// waits on "socket or outbox": a pending Beast read cannot be cancelled
// without leaving the stream unusable, so one loop could never stop waiting
// for the socket to look at the outbox. Beast allows one read and one write
// in flight at once, so each side gets its own loop on the connection's
// strand: the read loop keeps exactly one read pending and deals with each
// message completely before the next; the write loop takes outbox items in
// push order and writes each one whole. Neither side can starve the other,
// inbound messages are never lost or reordered, and reading goes on while a
// slow peer's write is under way. Either loop ending stops the other: the
// socket is closed (failing whatever is pending, which is now harmless) and
// the outbox is closed (waking a parked write loop). Teardown then runs once,
// after both have returned.
class ConnectionTask {
 public:
  ConnectionTask(WsStream ws, tcp::endpoint peer, std::shared_ptr<RoomRegistry> registry)
      : ws_(std::move(ws)) {
    conn_.conn_id = next_conn_id.fetch_add(1, std::memory_order_relaxed);
    conn_.peer_addr = format_endpoint(peer);
    conn_.registry = std::move(registry);
    conn_.outbox = outbox_.sender();
  }

  net::awaitable<void> run() {
    using namespace net::experimental::awaitable_operators;
    log_event(conn_.conn_id, "连接建立 来源=" + conn_.peer_addr);
    // Runs on this strand, like everything else of the connection; the weak
    // handle makes a notice that arrives after the end a no-op. (The
    // executor is fetched in a statement of its own: GCC 12 destroys
    // temporaries twice in a full-expression that also holds a co_await.)
    net::any_io_executor strand = co_await net::this_coro::executor;
    outbox_.set_overflow_handler(strand, [alive = std::weak_ptr<ConnectionTask*>(alive_)] {
      if (auto self = alive.lock()) (*self)->end_for_overflow();
    });
    // Beast reports a close frame through this callback before it answers
    // it, so the close is seen even when the answer can no longer be sent.
    ws_.control_callback([this](websocket::frame_type kind, std::string_view) {
      if (kind == websocket::frame_type::close) close_received_ = true;
    });
    co_await (read_loop() && write_loop());
    ws_.control_callback();
    teardown();
  }

 private:
  net::awaitable<void> read_loop() {
    try {
      std::string buffer;
      for (;;) {
        auto dynamic = net::dynamic_buffer(buffer, MAX_MESSAGE_BYTES);
        auto [ec, n] = co_await ws_.async_read(dynamic, as_tuple_awaitable);
        if (stopping_) break;
        if (ec) {
          if (close_received_) log_event(conn_.conn_id, "收到关闭请求");
          break;
        }
        if (ws_.got_text()) {
          ++conn_.text_messages;
          handle_text(conn_, buffer);
          buffer.clear();
          // Do not keep a large message's buffer for the life of the connection.
          if (buffer.capacity() > 16 * 1024) std::string().swap(buffer);
        } else {
          // The bytes move into the shared frame without a copy; the next
          // message starts with a fresh, empty buffer.
          relay_frame(conn_, *conn_.registry, std::make_shared<const std::string>(std::move(buffer)));
          buffer = std::string();
        }
      }
    } catch (const std::exception& e) {
      write_stderr_line(std::string("连接读取任务异常终止：") + e.what());
    }
    stop();
  }

  net::awaitable<void> write_loop() {
    try {
      std::vector<OutMessage> batch;
      while (!stopping_) {
        if (!outbox_.take_all(batch)) {
          if (outbox_.overflowed()) end_for_overflow();
          break;
        }
        if (batch.empty()) {
          co_await outbox_.async_wait(use_awaitable);
          continue;
        }
        for (OutMessage& message : batch) {
          if (stopping_) break;
          ws_.binary(message.binary);
          auto [ec, n] = co_await ws_.async_write(net::buffer(*message.data), as_tuple_awaitable);
          outbox_.written(message.data->size());
          message.data.reset();
          if (ec) {
            if (!stopping_) log_event(conn_.conn_id, "写回网络失败，连接中断");
            stop();
            break;
          }
        }
        batch.clear();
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
    beast::get_lowest_layer(ws_).close(ignored);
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

  WsStream ws_;
  Outbox outbox_;
  Connection conn_;
  std::shared_ptr<ConnectionTask*> alive_ = std::make_shared<ConnectionTask*>(this);
  bool stopping_ = false;
  bool close_received_ = false;
};

}  // namespace

net::awaitable<void> run_connection(WsStream ws, tcp::endpoint peer, std::shared_ptr<RoomRegistry> registry) {
  ConnectionTask task(std::move(ws), peer, std::move(registry));
  co_await task.run();
}

}  // namespace pendra
