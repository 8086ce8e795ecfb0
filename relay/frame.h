#pragma once
// Relay frames: what the server reads of a binary message (its kind byte and,
// for a directed frame, the 32-byte target identity behind it) and the texts
// that describe a relayed frame in the log. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/identity.h"

namespace pendra {

enum class FrameKind { Key, Broadcast, Directed, Unknown };

struct FrameInfo {
  FrameKind kind;
  std::optional<Identity> target;  // only for Directed frames of 34 bytes or more
};

// Kind byte 0x01 Key, 0x02 Broadcast, 0x03 Directed (with a target from 34
// bytes on), anything else or an empty frame Unknown.
FrameInfo classify_frame(std::string_view frame);

// "密钥帧", "广播数据帧", "定向数据帧" or "未知数据帧".
std::string_view frame_log_word(FrameKind kind);

// "转发给 3 台设备（#2、#5、#11）" or "未转发给任何设备". Sorts `recipients`.
std::string forwarding_summary(std::vector<std::uint64_t>& recipients);

// The frame's whole log message. `room_masked` is the masked room code;
// `unconfirmed` counts recipients without identity (directed with target).
// Sorts `recipients`.
std::string frame_log_text(const FrameInfo& info, std::string_view room_masked, std::size_t frame_bytes,
                           std::vector<std::uint64_t>& recipients, std::size_t unconfirmed);

}  // namespace pendra
