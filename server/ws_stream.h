#pragma once
// The server side of an upgraded WebSocket connection, with the limits every
// device connection runs under: 64 MiB per message, 16 MiB per frame, masked
// client frames only, no extensions, a 128 KiB write buffer.
//
// Beast enforces the message limit and the masking rule itself, but it has
// no limit per frame: a 16 MiB + 1 frame inside a 20 MiB message would pass.
// So the WebSocket runs on top of `LimitedSocket`, a thin layer over the TCP
// socket that watches the frame headers going by in the client's byte stream
// (cheap: it reads 2 to 14 header bytes per frame and skips payloads by
// arithmetic) and fails the read as soon as a header announces a payload over
// the limit. Beast then reports a receive error, which ends the connection
// like any other.
//
// The same layer solves the hand-over: the server writes its own 101 answer
// (Beast's would add a Server header and apply key checks of its own), and
// Beast still has to believe it completed an opening handshake. The layer
// swallows the answer Beast writes during that formal accept. Bytes the HTTP
// stage had already read past the upgrade request are served first.

#include <cstdint>
#include <string>

#include "server/net.h"

namespace pendra {

inline constexpr std::size_t MAX_MESSAGE_BYTES = 64u << 20;  // after reassembly
inline constexpr std::uint64_t MAX_FRAME_BYTES = 16u << 20;  // one frame's payload
inline constexpr std::size_t WRITE_BUFFER_BYTES = 128u << 10;

// Follows the frame headers of a client-to-server WebSocket byte stream.
// Pure: fed the bytes in order, it says whether every frame so far declared
// a payload within the limit.
class FrameLimitTracker {
 public:
  explicit FrameLimitTracker(std::uint64_t max_payload) : max_payload_(max_payload) {}

  // Feeds the next `n` bytes of the stream. Returns false once any frame
  // header has declared more than the limit (and for ever after).
  bool feed(const std::uint8_t* data, std::size_t n) {
    feed_prefix(data, n);
    return !failed_;
  }

  // Feeds the next `n` bytes and returns how many of them may be handed on:
  // all of them, or, when a header among them declares more than the limit,
  // the bytes before that header begins (0 if it began in earlier bytes).
  // Messages complete before the offending frame thus still get through.
  std::size_t feed_prefix(const std::uint8_t* data, std::size_t n);

  bool failed() const { return failed_; }

 private:
  std::uint64_t max_payload_;
  std::uint64_t payload_left_ = 0;
  std::uint8_t header_[14] = {};
  std::uint8_t header_len_ = 0;
  std::uint8_t header_need_ = 2;
  bool failed_ = false;
};

// The layer under the server's WebSocket. `NextLayer` is the TCP socket in
// the server; it is a parameter so the very same reading path can run over an
// in-memory stream (the fuzz targets do).
template <class NextLayer>
class BasicLimitedSocket {
 public:
  using executor_type = typename NextLayer::executor_type;
  using next_layer_type = NextLayer;

  BasicLimitedSocket(NextLayer socket, std::string already_read)
      : socket_(std::move(socket)), already_read_(std::move(already_read)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  NextLayer& next_layer() noexcept { return socket_; }
  const NextLayer& next_layer() const noexcept { return socket_; }

  // While muted, writes succeed without sending anything.
  void set_muted(bool muted) { muted_ = muted; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token);

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec);
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    if (muted_) {
      ec = {};
      return net::buffer_size(buffers);
    }
    return socket_.write_some(buffers, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  template <class MutableBuffers>
  struct ReadOp;

  // Copies pending already-read bytes into `buffers`; returns the count.
  template <class MutableBuffers>
  std::size_t take_already_read(const MutableBuffers& buffers);

  // Runs the tracker over the first `n` bytes of `buffers`.
  template <class Buffers>
  std::size_t track(const Buffers& buffers, std::size_t n);

  NextLayer socket_;
  std::string already_read_;
  std::size_t already_read_pos_ = 0;
  FrameLimitTracker tracker_{MAX_FRAME_BYTES};
  bool muted_ = false;
};

using LimitedSocket = BasicLimitedSocket<tcp::socket>;

// Ends the connection under a finished WebSocket at once: for TCP, our FIN
// and then the descriptor closed.
void close_next_layer(tcp::socket& socket);
// Any other next layer (an in-memory stream) just closes.
template <class NextLayer>
void close_next_layer(NextLayer& stream) {
  stream.close();
}

// Beast closes a WebSocket through these after the closing handshake. Ours
// closes the TCP connection at once instead of waiting for the client's end
// of stream, so a client that never closes cannot keep a finished
// connection alive.
template <class NextLayer>
void teardown(beast::role_type, BasicLimitedSocket<NextLayer>& socket, error_code& ec) {
  close_next_layer(socket.next_layer());
  ec = {};
}

template <class NextLayer, class Handler>
void async_teardown(beast::role_type, BasicLimitedSocket<NextLayer>& socket, Handler&& handler) {
  close_next_layer(socket.next_layer());
  auto ex = net::get_associated_executor(handler, socket.get_executor());
  net::post(ex, beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

template <class NextLayer>
using BasicWsStream = websocket::stream<BasicLimitedSocket<NextLayer>>;
using WsStream = BasicWsStream<tcp::socket>;

// Puts a freshly constructed WsStream (whose 101 answer has been written
// already) into the open state with the limits above. Sends nothing.
template <class NextLayer>
void open_server_websocket(BasicWsStream<NextLayer>& ws, error_code& ec);

// The error a read reports when a frame is over the limit.
error_code frame_too_big_error();

//------------------------------------------------------------------------------

template <class NextLayer>
void open_server_websocket(BasicWsStream<NextLayer>& ws, error_code& ec) {
  ws.read_message_max(MAX_MESSAGE_BYTES);
  ws.write_buffer_bytes(WRITE_BUFFER_BYTES);
  // Each outgoing message goes out as one frame: no fragmentation.
  ws.auto_fragment(false);
  websocket::permessage_deflate no_deflate;
  no_deflate.server_enable = false;
  no_deflate.client_enable = false;
  ws.set_option(no_deflate);

  // Beast only enters the open state through an accept. The real answer has
  // gone out already, so give it a request it accepts and let the muted layer
  // swallow the answer it writes.
  http::request<http::empty_body> req{http::verb::get, "/ws", 11};
  req.set(http::field::host, "localhost");
  req.set(http::field::connection, "upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  ws.next_layer().set_muted(true);
  ws.accept(req, ec);
  ws.next_layer().set_muted(false);
}

template <class NextLayer>
template <class Buffers>
std::size_t BasicLimitedSocket<NextLayer>::track(const Buffers& buffers, std::size_t n) {
  std::size_t accepted = 0;
  for (auto it = net::buffer_sequence_begin(buffers); n > 0 && it != net::buffer_sequence_end(buffers); ++it) {
    net::const_buffer b(*it);
    std::size_t k = std::min(n, b.size());
    accepted += tracker_.feed_prefix(static_cast<const std::uint8_t*>(b.data()), k);
    if (tracker_.failed()) break;
    n -= k;
  }
  return accepted;
}

template <class NextLayer>
template <class MutableBuffers>
std::size_t BasicLimitedSocket<NextLayer>::take_already_read(const MutableBuffers& buffers) {
  std::size_t n = net::buffer_copy(
      buffers, net::buffer(already_read_.data() + already_read_pos_, already_read_.size() - already_read_pos_));
  already_read_pos_ += n;
  if (already_read_pos_ == already_read_.size()) {
    std::string().swap(already_read_);
    already_read_pos_ = 0;
  }
  return n;
}

template <class NextLayer>
template <class MutableBuffers>
std::size_t BasicLimitedSocket<NextLayer>::read_some(const MutableBuffers& buffers, error_code& ec) {
  if (tracker_.failed()) {
    ec = frame_too_big_error();
    return 0;
  }
  std::size_t n = already_read_.empty() ? socket_.read_some(buffers, ec) : take_already_read(buffers);
  if (ec) return n;
  // Hand on what precedes an over-limit frame; the next read reports it.
  n = track(buffers, n);
  if (n == 0 && tracker_.failed()) ec = frame_too_big_error();
  return n;
}

template <class NextLayer>
template <class MutableBuffers>
struct BasicLimitedSocket<NextLayer>::ReadOp {
  BasicLimitedSocket* self;
  MutableBuffers buffers;
  bool started = false;
  bool refused = false;  // an over-limit frame was seen by an earlier read

  template <class Self>
  void operator()(Self& op, error_code ec = {}, std::size_t n = 0) {
    if (!started) {
      started = true;
      refused = self->tracker_.failed();
      if (refused || !self->already_read_.empty()) {
        // Complete through the executor, never inside the initiating call.
        net::post(self->socket_.get_executor(), std::move(op));
        return;
      }
      self->socket_.async_read_some(buffers, std::move(op));
      return;
    }
    if (refused) {
      op.complete(frame_too_big_error(), 0);
      return;
    }
    if (!ec && n == 0 && !self->already_read_.empty()) n = self->take_already_read(buffers);
    if (!ec) {
      // Hand on what precedes an over-limit frame; the next read reports it.
      n = self->track(buffers, n);
      if (n == 0 && self->tracker_.failed()) ec = frame_too_big_error();
    }
    op.complete(ec, n);
  }
};

template <class NextLayer>
template <class MutableBuffers, class Token>
auto BasicLimitedSocket<NextLayer>::async_read_some(const MutableBuffers& buffers, Token&& token) {
  return net::async_compose<Token, void(error_code, std::size_t)>(ReadOp<MutableBuffers>{this, buffers}, token,
                                                                  socket_);
}

}  // namespace pendra
