#pragma once
// The TCP layer under the client WebSockets. Beast's WebSocket stream reads
// from its next layer at most 1536 bytes at a time, which costs a system
// call per frame or two when frames arrive back to back. This layer reads
// large chunks into a buffer of its own and serves Beast's small reads from
// it; reads at least as large as the buffer go straight to the socket.
// Writes pass through unchanged.

#include <cstdint>
#include <cstring>
#include <memory>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace pendra_bench {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

class BufferedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  // `buffer_bytes` of 0 turns buffering off. The buffer is allocated on the
  // first read, so connections that never read much cost little.
  BufferedSocket(net::io_context& ctx, std::size_t buffer_bytes) : socket_(ctx), capacity_(buffer_bytes) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  const tcp::socket& next_layer() const noexcept { return socket_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return net::async_compose<Token, void(error_code, std::size_t)>(ReadOp<MutableBuffers>{this, buffers}, token,
                                                                    socket_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class MutableBuffers>
  struct ReadOp {
    BufferedSocket* self;
    MutableBuffers buffers;
    int step = 0;

    template <class Self>
    void operator()(Self& op, error_code ec = {}, std::size_t n = 0) {
      BufferedSocket& s = *self;
      switch (step) {
        case 0:
          if (s.begin_ != s.end_ || net::buffer_size(buffers) == 0) {
            // Served from the buffer, through the executor: never complete
            // inside the initiating call.
            step = 1;
            net::post(s.socket_.get_executor(), std::move(op));
            return;
          }
          if (s.capacity_ == 0 || net::buffer_size(buffers) >= s.capacity_) {
            step = 2;
            s.socket_.async_read_some(buffers, std::move(op));
            return;
          }
          if (!s.buffer_) s.buffer_ = std::make_unique<std::uint8_t[]>(s.capacity_);
          step = 3;
          s.socket_.async_read_some(net::buffer(s.buffer_.get(), s.capacity_), std::move(op));
          return;
        case 1:
          op.complete(error_code{}, s.take(buffers));
          return;
        case 2:
          op.complete(ec, n);
          return;
        default:
          if (ec) {
            op.complete(ec, 0);
            return;
          }
          s.begin_ = 0;
          s.end_ = n;
          op.complete(error_code{}, s.take(buffers));
          return;
      }
    }
  };

  template <class MutableBuffers>
  std::size_t take(const MutableBuffers& buffers) {
    std::size_t n = net::buffer_copy(buffers, net::buffer(buffer_.get() + begin_, end_ - begin_));
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
    return n;
  }

  tcp::socket socket_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

// The WebSocket closing handshake ends with these (found by argument-
// dependent lookup): bytes still buffered are of no interest by then.
inline void teardown(boost::beast::role_type role, BufferedSocket& s, error_code& ec) {
  boost::beast::websocket::teardown(role, s.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, BufferedSocket& s, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace pendra_bench
