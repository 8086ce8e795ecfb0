#include "relay/frame.h"

#include <cstring>

#include "relay/display.h"

namespace pendra {

FrameInfo classify_frame(std::string_view frame) {
  if (frame.empty()) return {FrameKind::Unknown, std::nullopt};
  switch (static_cast<std::uint8_t>(frame[0])) {
    case 0x01: return {FrameKind::Key, std::nullopt};
    case 0x02: return {FrameKind::Broadcast, std::nullopt};
    case 0x03: {
      if (frame.size() < 34) return {FrameKind::Directed, std::nullopt};
      Identity target;
      std::memcpy(target.data(), frame.data() + 1, target.size());
      return {FrameKind::Directed, target};
    }
    default: return {FrameKind::Unknown, std::nullopt};
  }
}

std::string_view frame_log_word(FrameKind kind) {
  switch (kind) {
    case FrameKind::Key: return "密钥帧";
    case FrameKind::Broadcast: return "广播数据帧";
    case FrameKind::Directed: return "定向数据帧";
    case FrameKind::Unknown: break;
  }
  return "未知数据帧";
}

namespace {
void append_forwarding_summary(std::string& out, std::vector<std::uint64_t>& recipients) {
  if (recipients.empty()) {
    out += "未转发给任何设备";
    return;
  }
  out += "转发给 ";
  out += std::to_string(recipients.size());
  out += " 台设备（";
  append_connection_list(out, recipients);
  out += "）";
}
}  // namespace

std::string forwarding_summary(std::vector<std::uint64_t>& recipients) {
  std::string out;
  append_forwarding_summary(out, recipients);
  return out;
}

std::string frame_log_text(const FrameInfo& info, std::string_view room_masked, std::size_t frame_bytes,
                           std::vector<std::uint64_t>& recipients, std::size_t unconfirmed) {
  // Built in place, in one allocation for the usual room of a few members:
  // one such text is made for every relayed frame.
  std::string out;
  out.reserve(96 + 24 * recipients.size());
  out += frame_log_word(info.kind);
  out += " 房间=";
  out += room_masked;
  if (info.kind == FrameKind::Directed) {
    out += " 目标设备=";
    out += info.target ? short_identity(*info.target) : std::string("未知");
  }
  out += " 字节数=";
  out += std::to_string(frame_bytes);
  out += ' ';
  bool none = recipients.empty();
  append_forwarding_summary(out, recipients);
  if (info.kind == FrameKind::Directed) {
    if (none) {
      out += "，未找到目标设备";
    } else if (unconfirmed > 0) {
      out += "，其中 " + std::to_string(unconfirmed) + " 台身份未确认";
    }
  }
  return out;
}

}  // namespace pendra
