/*
 * Steps through client frame headers byte by byte, keeping a partial header or the remaining
 * payload count between calls, so a read may split a frame anywhere.
 */
#include "server/ws_stream.h"

namespace pendra {

std::size_t FrameLimitTracker::feed_prefix(const std::uint8_t* data, std::size_t n) {
  if (failed_) return 0;
  std::size_t pos = 0;
  // Where the header being read began in these bytes (0 when it began in
  // earlier ones).
  std::size_t header_start = 0;
  while (pos < n) {
    if (payload_left_ > 0) {
      std::uint64_t k = std::min<std::uint64_t>(payload_left_, n - pos);
      payload_left_ -= k;
      pos += static_cast<std::size_t>(k);
      continue;
    }
    if (header_len_ == 0) header_start = pos;
    header_[header_len_++] = data[pos++];
    if (header_len_ == 2) {
      std::uint8_t len7 = header_[1] & 0x7F;
      // The second byte settles the header's size: a masked frame with len7 126 needs 2 + 2 + 4 =
      // 8 bytes; the longest, 2 + 8 + 4 = 14, exactly fills header_.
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
    header_len_ = 0;
    header_need_ = 2;
    // A payload of exactly max_payload_ still passes.
    if (len > max_payload_) {
      failed_ = true;
      return header_start;
    }
    payload_left_ = len;
  }
  return n;
}

void close_next_layer(tcp::socket& socket) {
  // Taking an error code keeps both calls from throwing when the peer is already gone.
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

error_code frame_too_big_error() { return websocket::error::message_too_big; }

}  // namespace pendra
