#include "base/ws_codec.h"

#include <algorithm>
#include <cstring>

namespace pendra {

bool is_valid_close_code(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

void unmask_bytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t key[4],
                  std::size_t offset) {
  std::uint8_t rotated[8];
  for (int i = 0; i < 8; ++i) rotated[i] = key[(offset + i) & 3];
  std::uint64_t key64;
  std::memcpy(&key64, rotated, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, src + i, 8);
    word ^= key64;
    std::memcpy(dst + i, &word, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ rotated[i & 7];
}

std::size_t encode_frame_header(std::uint8_t* out, WsOpcode opcode, std::uint64_t size) {
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  if (size < 126) {
    out[1] = static_cast<std::uint8_t>(size);
    return 2;
  }
  if (size <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(size >> 8);
    out[3] = static_cast<std::uint8_t>(size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
  return 10;
}

std::size_t grown_capacity(std::size_t capacity, std::size_t need, std::size_t frame_end, std::size_t message_limit) {
  // With capacity below need, both products stay below four times what has
  // arrived (the clamp keeps that for a caller that breaks the rule).
  // Fourfold within a frame copies about a third of a large frame in all
  // (doubling would copy all of it once more: a sixth of the relay's time
  // for 1 MiB frames); the frame's end bounds it because a frame's length is
  // only a claim until its bytes come. Doubling past the frame's end keeps
  // many small fragments from regrowing the buffer at every fragment.
  capacity = std::min(capacity, need);
  std::size_t within_frame = std::min(capacity * 4, frame_end);
  std::size_t across_frames = std::min(capacity * 2, message_limit);
  return std::max({need, within_frame, across_frames});
}

std::size_t WsReader::feed(const std::uint8_t* data, std::size_t n, WsEvent& ev) {
  ev = WsEvent{};
  std::size_t pos = 0;
  while (state_ != State::done) {
    if (state_ == State::header) {
      if (pos == n) break;
      header_[header_len_++] = data[pos++];
      if (header_len_ == 2) {
        std::uint8_t len7 = header_[1] & 0x7F;
        header_need_ = static_cast<std::uint8_t>(2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) +
                                                 ((header_[1] & 0x80) ? 4 : 0));
      }
      if (header_len_ < header_need_) continue;
      if (!start_frame(ev)) break;
      // An empty frame is complete with its header.
      if (payload_left_ == 0 && !finish_frame(ev)) break;
      if (ev.kind != WsEvent::Kind::none) break;
      continue;
    }
    if (pos == n) break;
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n - pos));
    if (!take_payload(data + pos, k, ev)) break;
    pos += k;
    payload_left_ -= k;
    if (payload_left_ > 0) continue;
    if (!finish_frame(ev)) break;
    if (ev.kind != WsEvent::Kind::none) break;
  }
  return pos;
}

// The header is complete in header_: check it and set up for the payload.
bool WsReader::start_frame(WsEvent& ev) {
  const bool fin = header_[0] & 0x80;
  const std::uint8_t opcode = header_[0] & 0x0F;
  const bool masked = header_[1] & 0x80;
  const std::uint8_t len7 = header_[1] & 0x7F;
  std::uint64_t len = len7;
  if (len7 == 126) {
    len = (std::uint64_t{header_[2]} << 8) | header_[3];
    if (len < 126) return fail(ev, ws_close::protocol_error), false;
  } else if (len7 == 127) {
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | header_[i];
    if (len <= 0xFFFF || (len >> 63) != 0) return fail(ev, ws_close::protocol_error), false;
  }
  header_len_ = 0;
  header_need_ = 2;

  // No extension is ever agreed, so no reserved bit may be set, and a client
  // must mask every frame.
  if ((header_[0] & 0x70) != 0 || !masked) return fail(ev, ws_close::protocol_error), false;
  switch (static_cast<WsOpcode>(opcode)) {
    case WsOpcode::close:
    case WsOpcode::ping:
    case WsOpcode::pong:
      if (!fin || len > 125) return fail(ev, ws_close::protocol_error), false;
      control_.clear();
      break;
    case WsOpcode::continuation:
      if (!in_message_) return fail(ev, ws_close::protocol_error), false;
      break;
    case WsOpcode::text:
    case WsOpcode::binary:
      if (in_message_) return fail(ev, ws_close::protocol_error), false;
      break;
    default:
      return fail(ev, ws_close::protocol_error), false;
  }
  if (opcode < 8) {
    if (!in_message_) {
      in_message_ = true;
      message_opcode_ = static_cast<WsOpcode>(opcode);
      message_.clear();
      utf8_.reset();
    }
    if (len > max_frame_ || len > max_message_ - message_.size()) return fail(ev, ws_close::too_big), false;
  }
  frame_opcode_ = static_cast<WsOpcode>(opcode);
  frame_fin_ = fin;
  // The masking key ends the header.
  std::memcpy(mask_, header_ + 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0), 4);
  mask_pos_ = 0;
  payload_left_ = len;
  state_ = State::payload;
  return true;
}

bool WsReader::take_payload(const std::uint8_t* data, std::size_t k, WsEvent& ev) {
  std::string& into = static_cast<std::uint8_t>(frame_opcode_) >= 8 ? control_ : message_;
  std::size_t old = into.size();
  std::size_t need = old + k;
  if (need > into.capacity()) {
    // Exactly the grown capacity: reserve() on a buffer that holds bytes
    // may round up by the standard library's own rule (libstdc++ at least
    // doubles), and the memory bound and the number of copies must not
    // depend on that. A fresh buffer reserved alone gets what is asked
    // (beyond the small-string minimum), and the bytes are copied there.
    std::size_t frame_end = old + static_cast<std::size_t>(payload_left_);
    std::size_t limit = frame_fin_ ? frame_end : max_message_;
    std::string grown;
    grown.reserve(grown_capacity(into.capacity(), need, frame_end, limit));
    grown.append(into);
    into = std::move(grown);
  }
  into.resize(need);
  auto* dst = reinterpret_cast<std::uint8_t*>(into.data()) + old;
  unmask_bytes(dst, data, k, mask_, mask_pos_);
  mask_pos_ = static_cast<std::uint8_t>((mask_pos_ + k) & 3);
  if (&into == &message_ && message_opcode_ == WsOpcode::text && !utf8_.feed(dst, k)) {
    fail(ev, ws_close::bad_payload);
    return false;
  }
  return true;
}

// The frame's payload is complete: report what it finished.
bool WsReader::finish_frame(WsEvent& ev) {
  state_ = State::header;
  switch (frame_opcode_) {
    case WsOpcode::ping:
      ev.kind = WsEvent::Kind::ping;
      return true;
    case WsOpcode::pong:
      ev.kind = WsEvent::Kind::pong;
      return true;
    case WsOpcode::close: {
      std::uint16_t code = 0;
      if (control_.size() == 1) return fail(ev, ws_close::protocol_error), false;
      if (control_.size() >= 2) {
        code = static_cast<std::uint16_t>((std::uint8_t(control_[0]) << 8) | std::uint8_t(control_[1]));
        Utf8Checker reason;
        if (!is_valid_close_code(code) ||
            !reason.feed(reinterpret_cast<const std::uint8_t*>(control_.data()) + 2, control_.size() - 2) ||
            !reason.complete())
          return fail(ev, ws_close::protocol_error), false;
      }
      state_ = State::done;
      ev.kind = WsEvent::Kind::close;
      ev.code = code;
      return true;
    }
    default:
      break;
  }
  if (!frame_fin_) return true;
  in_message_ = false;
  if (message_opcode_ == WsOpcode::text) {
    // A text message that ends inside a character is not UTF-8 either.
    if (!utf8_.complete()) return fail(ev, ws_close::bad_payload), false;
    ev.kind = WsEvent::Kind::text;
  } else {
    ev.kind = WsEvent::Kind::binary;
  }
  return true;
}

}  // namespace pendra
