/*
 * Checks how a relay frame is classified from its leading bytes and how the result is worded in
 * the log. Classification is fed synthetic frames in which the bytes after the kind count upwards,
 * so a target cut from the wrong offset shows up as wrong values. The log tests fill in FrameInfo
 * by hand instead, so a fault in classification cannot disturb them. The log wording is compared
 * character for character, so a change of text has to be made here too.
 */
#include "relay/frame.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using pendra::FrameKind;
using pendra::Identity;

// Labels a failed comparison. The switch has no default, so a compiler that warns about unhandled
// enumerators can point here when a kind is added; "?" is left for a value that matches no
// enumerator.
const char* kind_name(FrameKind k) {
  switch (k) {
    case FrameKind::Key: return "Key";
    case FrameKind::Broadcast: return "Broadcast";
    case FrameKind::Directed: return "Directed";
    case FrameKind::Unknown: return "Unknown";
  }
  return "?";
}

// A frame of `size` bytes: the kind byte, then bytes 1, 2, 3, ...
std::string frame(std::uint8_t kind, std::size_t size) {
  std::string f;
  // The cast keeps the low byte, so the count wraps after index 255 in the 1000-byte frame, well
  // behind the target. Kinds 0x81 and 0xFF turn negative where char is signed, which lets their
  // rows cover that conversion too.
  for (std::size_t i = 0; i < size; ++i) f.push_back(static_cast<char>(i == 0 ? kind : i));
  return f;
}

// The target expected from a directed frame: the kind takes index 0, so id[0] is frame byte 1 and
// id[31] is frame byte 32.
Identity bytes_1_to_32() {
  Identity id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
  return id;
}

TEST(ClassifyFrame, Table) {
  struct Case {
    std::string name;
    std::string frame;
    FrameKind kind;
    bool has_target;
  };
  // The edge lies between 33 and 34 bytes. Kind plus target fill 33, yet a target is reported only
  // once at least one more byte follows. A shorter directed frame keeps its kind and merely lacks
  // the target.
  const std::vector<Case> cases = {
      {"empty", "", FrameKind::Unknown, false},
      {"0x00", frame(0x00, 1), FrameKind::Unknown, false},
      {"0x00 long", frame(0x00, 40), FrameKind::Unknown, false},
      {"key", frame(0x01, 1), FrameKind::Key, false},
      {"key of 34 bytes has no target", frame(0x01, 34), FrameKind::Key, false},
      {"broadcast", frame(0x02, 5), FrameKind::Broadcast, false},
      {"broadcast of 40 bytes has no target", frame(0x02, 40), FrameKind::Broadcast, false},
      {"directed kind byte only", frame(0x03, 1), FrameKind::Directed, false},
      {"directed of 33 bytes", frame(0x03, 33), FrameKind::Directed, false},
      {"directed of 34 bytes", frame(0x03, 34), FrameKind::Directed, true},
      {"directed with payload", frame(0x03, 1000), FrameKind::Directed, true},
      {"0x04", frame(0x04, 3), FrameKind::Unknown, false},
      {"0x04 of 34 bytes", frame(0x04, 34), FrameKind::Unknown, false},
      {"0x81", frame(0x81, 3), FrameKind::Unknown, false},
      {"0xFF", frame(0xFF, 1), FrameKind::Unknown, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pendra::FrameInfo info = pendra::classify_frame(c.frame);
    EXPECT_EQ(info.kind, c.kind) << kind_name(info.kind);
    // An ASSERT, because the dereference below would be undefined on an empty optional. It ends
    // the whole test, so later rows don't run after a mismatch here.
    ASSERT_EQ(info.target.has_value(), c.has_target);
    if (c.has_target) {
      EXPECT_EQ(*info.target, bytes_1_to_32());  // bytes 1..32, not 0..31 or 2..33
    }
  }
}

TEST(FrameLogWord, EachKind) {
  EXPECT_EQ(pendra::frame_log_word(FrameKind::Key), "密钥帧");
  EXPECT_EQ(pendra::frame_log_word(FrameKind::Broadcast), "广播数据帧");
  EXPECT_EQ(pendra::frame_log_word(FrameKind::Directed), "定向数据帧");
  EXPECT_EQ(pendra::frame_log_word(FrameKind::Unknown), "未知数据帧");
}

TEST(FrameLogText, Table) {
  Identity target{};
  target[0] = 0x3F;
  // A zero byte must still print as two digits: the label reads 3f00a17c, not 3f0a17c.
  target[1] = 0x00;
  target[2] = 0xA1;
  target[3] = 0x7C;
  const pendra::FrameInfo key{FrameKind::Key, std::nullopt};
  const pendra::FrameInfo broadcast{FrameKind::Broadcast, std::nullopt};
  const pendra::FrameInfo unknown{FrameKind::Unknown, std::nullopt};
  const pendra::FrameInfo directed{FrameKind::Directed, target};
  // The same state that classify_frame gives for a directed frame of 33 bytes or fewer.
  const pendra::FrameInfo directed_blind{FrameKind::Directed, std::nullopt};

  struct Case {
    pendra::FrameInfo info;
    std::string room;
    std::size_t bytes;
    std::vector<std::uint64_t> recipients;
    std::size_t unconfirmed;
    std::string expected;
  };
  // Recipients are listed in numeric order whatever order they come in: {11, 2, 5} gives #2, #5,
  // #11, where sorting as text would put #11 first. A directed frame with no recipients gets the
  // "not found" suffix whether or not its target is known.
  const std::vector<Case> cases = {
      {key, "12**", 5, {2, 11}, 0, "密钥帧 房间=12** 字节数=5 转发给 2 台设备（#2、#11）"},
      {key, "12**", 5, {11, 2}, 0, "密钥帧 房间=12** 字节数=5 转发给 2 台设备（#2、#11）"},
      {broadcast, "48**", 67108864, {5}, 0, "广播数据帧 房间=48** 字节数=67108864 转发给 1 台设备（#5）"},
      {broadcast, "48**", 3, {}, 0, "广播数据帧 房间=48** 字节数=3 未转发给任何设备"},
      {unknown, "00**", 0, {11, 2, 5}, 0, "未知数据帧 房间=00** 字节数=0 转发给 3 台设备（#2、#5、#11）"},
      // Only directed frames carry a target label and a suffix.
      {unknown, "00**", 1, {}, 0, "未知数据帧 房间=00** 字节数=1 未转发给任何设备"},
      {broadcast, "00**", 1, {7}, 1, "广播数据帧 房间=00** 字节数=1 转发给 1 台设备（#7）"},
      {directed, "12**", 40, {11, 5}, 0,
       "定向数据帧 房间=12** 目标设备=3f00a17c… 字节数=40 转发给 2 台设备（#5、#11）"},
      {directed, "12**", 40, {4, 3}, 1,
       "定向数据帧 房间=12** 目标设备=3f00a17c… 字节数=40 转发给 2 台设备（#3、#4），其中 1 台身份未确认"},
      {directed, "12**", 34, {}, 0, "定向数据帧 房间=12** 目标设备=3f00a17c… 字节数=34 未转发给任何设备，未找到目标设备"},
      {directed_blind, "12**", 33, {2}, 0, "定向数据帧 房间=12** 目标设备=未知 字节数=33 转发给 1 台设备（#2）"},
      {directed_blind, "12**", 1, {}, 0, "定向数据帧 房间=12** 目标设备=未知 字节数=1 未转发给任何设备，未找到目标设备"},
  };
  // Copying the row leaves c.recipients modifiable although cases is const, so a callee that sorts
  // the list in place changes just the copy.
  for (auto c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(pendra::frame_log_text(c.info, c.room, c.bytes, c.recipients, c.unconfirmed), c.expected);
  }
}

TEST(ForwardingSummary, NoneOrSortedList) {
  std::vector<std::uint64_t> none;
  EXPECT_EQ(pendra::forwarding_summary(none), "未转发给任何设备");
  std::vector<std::uint64_t> three = {11, 5, 2};
  EXPECT_EQ(pendra::forwarding_summary(three), "转发给 3 台设备（#2、#5、#11）");
}

}  // namespace
