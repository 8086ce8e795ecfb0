#include "server/ws_stream.h"

namespace pendra {

bool FrameLimitTracker::feed(const std::uint8_t* data, std::size_t n) {
  while (n > 0 && !failed_) {
    if (payload_left_ > 0) {
      std::uint64_t k = std::min<std::uint64_t>(payload_left_, n);
      payload_left_ -= k;
      data += k;
      n -= static_cast<std::size_t>(k);
      continue;
    }
    header_[header_len_++] = *data++;
    --n;
    if (header_len_ == 2) {
      std::uint8_t len7 = header_[1] & 0x7F;
      header_need_ = static_cast<std::uint8_t>(2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) +
                                               ((header_[1] & 0x80) ? 4 : 0));
    }
    if (header_len_ < header_need_) continue;
    std::uint64_t len = header_[1] & 0x7F;
    if (len == 126) {
      len = (std::uint64_t{header_[2]} << 8) | header_[3];
    } else if (len == 127) {
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | header_[i];
    }
    if (len > max_payload_) failed_ = true;
    payload_left_ = len;
    header_len_ = 0;
    header_need_ = 2;
  }
  return !failed_;
}

LimitedSocket::LimitedSocket(tcp::socket socket, std::string already_read)
    : socket_(std::move(socket)), already_read_(std::move(already_read)) {}

void teardown(beast::role_type, LimitedSocket& socket, error_code& ec) {
  socket.next_layer().shutdown(tcp::socket::shutdown_send, ec);
  socket.next_layer().close(ec);
  ec = {};
}

error_code frame_too_big_error() { return websocket::error::message_too_big; }

void open_server_websocket(WsStream& ws, error_code& ec) {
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

}  // namespace pendra
