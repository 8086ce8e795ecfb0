// Binary frame relay over real WebSockets: recipients of every kind of
// frame, byte-exact delivery and order, the log lines, the closing counters,
// and the WebSocket size limits.

#include <gtest/gtest.h>

#include <random>

#include "tests/e2e/harness.h"

namespace pendra::test {
namespace {

std::string frame(std::uint8_t kind, std::string_view rest) { return std::string(1, static_cast<char>(kind)) + std::string(rest); }

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

class Frames : public ::testing::Test {
 protected:
  void SetUp() override { server = ServerProcess::start(); }

  // Connects `n` devices, joins them to `room` one after the other, and
  // reads away the join replies and notices so every inbox starts empty.
  std::vector<std::unique_ptr<WsClient>> room_of(int n, const std::string& room = "4821") {
    std::vector<std::unique_ptr<WsClient>> devices;
    for (int i = 0; i < n; ++i) {
      devices.push_back(std::make_unique<WsClient>(server->port()));
      EXPECT_TRUE(server->wait_for_log_prefix("#" + std::to_string(next_id + i) + " 连接建立").has_value());
    }
    for (int i = 0; i < n; ++i) {
      devices[i]->send_text(join_json(room));
      EXPECT_TRUE(server->wait_for_log_prefix("#" + std::to_string(next_id + i) + " 已通知 ").has_value());
    }
    for (auto& d : devices) d->drain_until_pong();
    next_id += n;
    return devices;
  }

  void announce(WsClient& device, int id, const std::string& hex) {
    device.send_text(announce_json(hex));
    EXPECT_TRUE(server->wait_for_log_prefix("#" + std::to_string(id) + " 当前成员 ").has_value());
  }

  void expect_log(const std::string& line) {
    EXPECT_TRUE(server->wait_for_log(line)) << "missing: " << line << "\nlog:\n" << server->stderr_text();
  }

  std::unique_ptr<ServerProcess> server;
  int next_id = 1;
};

TEST_F(Frames, BroadcastKeyAndUnknownFramesReachEveryOtherMemberByteForByte) {
  auto d = room_of(4);  // #1..#4
  struct Case {
    std::string bytes;
    std::string word;
  };
  std::vector<Case> cases{{frame(0x01, random_bytes(100, 1)), "密钥帧"},
                          {frame(0x02, random_bytes(5000, 2)), "广播数据帧"},
                          {frame(0x00, "x"), "未知数据帧"},
                          {frame(0x04, ""), "未知数据帧"},
                          {frame(0xFF, random_bytes(70000, 3)), "未知数据帧"},
                          {"", "未知数据帧"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word + " " + std::to_string(c.bytes.size()));
    d[1]->send_binary(c.bytes);
    for (int i : {0, 2, 3}) EXPECT_EQ(d[i]->read_binary(), c.bytes);
    expect_log("#2 " + c.word + " 房间=48** 字节数=" + std::to_string(c.bytes.size()) +
               " 转发给 3 台设备（#1、#3、#4）");
  }
  EXPECT_TRUE(d[1]->drain_until_pong().empty());  // never back to the sender
  d[1]->close();
  std::uint64_t total = 0;
  for (const auto& c : cases) total += c.bytes.size();
  expect_log("#2 连接关闭 文本消息=3 密钥帧=1 数据帧=5 累计转发字节=" + std::to_string(total));
}

TEST_F(Frames, DirectedFramesGoToTheTargetAndToUnconfirmedMembers) {
  auto d = room_of(4);  // #1 sender, #2 target, #3 other identity, #4 unconfirmed
  std::string target = identity_bytes(0xA1, 0x22);
  announce(*d[0], 1, hex_identity(0xA1, 0x22));  // the sender carries the target identity too
  announce(*d[1], 2, hex_identity(0xA1, 0x22));
  announce(*d[2], 3, hex_identity(0xB2, 0x33));

  std::string directed = frame(0x03, target + "payload");
  d[0]->send_binary(directed);
  EXPECT_EQ(d[1]->read_binary(), directed);
  EXPECT_EQ(d[3]->read_binary(), directed);
  expect_log("#1 定向数据帧 房间=48** 目标设备=a1222222… 字节数=40 转发给 2 台设备（#2、#4），其中 1 台身份未确认");
  EXPECT_TRUE(d[0]->drain_until_pong().empty());  // not back to the sender, whose identity matches
  EXPECT_TRUE(d[2]->drain_until_pong().empty());

  // Once #4 is confirmed with another identity, a frame for nobody reaches nobody.
  announce(*d[3], 4, hex_identity(0xC3, 0x44));
  std::string nobody = frame(0x03, identity_bytes(0xEE, 0xEE) + "?");
  d[0]->send_binary(nobody);
  expect_log("#1 定向数据帧 房间=48** 目标设备=eeeeeeee… 字节数=34 未转发给任何设备，未找到目标设备");

  // 33 bytes name no target: everyone else gets it. 34 bytes do.
  std::string short_directed = frame(0x03, std::string(32, '\xB2'));
  ASSERT_EQ(short_directed.size(), 33u);
  d[0]->send_binary(short_directed);
  for (int i : {1, 2, 3}) EXPECT_EQ(d[i]->read_binary(), short_directed);
  expect_log("#1 定向数据帧 房间=48** 目标设备=未知 字节数=33 转发给 3 台设备（#2、#3、#4）");
  std::string boundary = frame(0x03, identity_bytes(0xB2, 0x33) + "!");
  ASSERT_EQ(boundary.size(), 34u);
  d[0]->send_binary(boundary);
  EXPECT_EQ(d[2]->read_binary(), boundary);
  expect_log("#1 定向数据帧 房间=48** 目标设备=b2333333… 字节数=34 转发给 1 台设备（#3）");

  for (int i : {1, 2, 3}) EXPECT_TRUE(d[i]->drain_until_pong().empty());
  d[0]->close();
  expect_log("#1 连接关闭 文本消息=4 密钥帧=0 数据帧=4 累计转发字节=" + std::to_string(40 + 34 + 33 + 34));
}

TEST_F(Frames, FramesOutsideARoomAreDroppedAndNotCounted) {
  WsClient a(server->port());
  a.send_binary(frame(0x01, "key"));
  a.send_binary(frame(0x02, "data"));
  expect_log("#1 未加入房间时收到数据帧，已丢弃");
  a.close();
  expect_log("#1 连接关闭 文本消息=0 密钥帧=0 数据帧=0 累计转发字节=0");
  auto lines = server->log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "#1 未加入房间时收到数据帧，已丢弃"), 2);
}

TEST_F(Frames, AloneInARoomFramesAreCountedButGoNowhere) {
  auto d = room_of(1);
  d[0]->send_binary(frame(0x02, "hello"));
  expect_log("#1 广播数据帧 房间=48** 字节数=6 未转发给任何设备");
  d[0]->drop();
  expect_log("#1 连接关闭 文本消息=2 密钥帧=0 数据帧=1 累计转发字节=6");
}

TEST_F(Frames, RecipientsAreListedInNumericOrder) {
  // Members #2, #5 and #11 besides the sender #1; the others sit in another room.
  std::vector<std::unique_ptr<WsClient>> all;
  for (int i = 1; i <= 11; ++i) {
    all.push_back(std::make_unique<WsClient>(server->port()));
    ASSERT_TRUE(server->wait_for_log_prefix("#" + std::to_string(i) + " 连接建立").has_value());
  }
  for (int i = 1; i <= 11; ++i) {
    bool member = i == 1 || i == 2 || i == 5 || i == 11;
    all[i - 1]->send_text(join_json(member ? "3000" : "3001"));
    ASSERT_TRUE(server->wait_for_log_prefix("#" + std::to_string(i) + " 已通知").has_value());
  }
  all[0]->send_binary(frame(0x02, "x"));
  expect_log("#1 广播数据帧 房间=30** 字节数=2 转发给 3 台设备（#2、#5、#11）");
}

TEST_F(Frames, ABurstArrivesCompleteAndInOrderAtEveryRecipient) {
  auto d = room_of(3);
  constexpr int kFrames = 2000;
  std::thread sender([&] {
    for (int i = 0; i < kFrames; ++i) d[0]->send_binary(frame(0x02, std::to_string(i) + random_bytes(i % 300, i)));
  });
  for (int r : {1, 2}) {
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_EQ(d[r]->read_binary(), frame(0x02, std::to_string(i) + random_bytes(i % 300, i))) << "frame " << i;
    }
  }
  sender.join();
}

TEST_F(Frames, AFragmentedTwentyMegabyteMessageArrivesIntact) {
  auto d = room_of(3);
  std::string half1 = frame(0x02, random_bytes((10u << 20) - 1, 7));
  std::string half2 = random_bytes(10u << 20, 8);
  auto& ws = d[0]->stream();
  ws.binary(true);
  ws.write_some(false, net::buffer(half1));
  ws.write_some(true, net::buffer(half2));
  for (int r : {1, 2}) {
    std::string got = d[r]->read_binary(30s);
    ASSERT_EQ(got.size(), 20u << 20);
    EXPECT_TRUE(got == half1 + half2);
  }
  expect_log("#1 广播数据帧 房间=48** 字节数=20971520 转发给 2 台设备（#2、#3）");
}

TEST_F(Frames, AFrameOverSixteenMegabytesEndsOnlyTheSender) {
  auto d = room_of(3);
  auto& ws = d[0]->stream();
  ws.auto_fragment(false);
  ws.binary(true);
  std::string big = frame(0x02, std::string(16u << 20, 'z'));  // 16 MiB + 1 in one frame
  try {
    ws.write(net::buffer(big));
  } catch (const std::exception&) {
    // the server may close before the whole frame is written
  }
  expect_log("#1 离开房间 房间=48** 剩余成员=2 已通知其他设备");
  expect_log("#1 连接关闭 文本消息=2 密钥帧=0 数据帧=0 累计转发字节=0");
  EXPECT_FALSE(server->wait_for_log_prefix("#1 收到关闭请求", 100ms).has_value());
  for (int r : {1, 2}) EXPECT_EQ(d[r]->read_text(), R"({"action":"peer_left"})");
  // The others go on relaying, and exactly 16 MiB in one frame is fine.
  std::string max = frame(0x02, std::string((16u << 20) - 1, 'y'));
  d[1]->stream().auto_fragment(false);
  d[1]->send_binary(max);
  EXPECT_TRUE(d[2]->read_binary(30s) == max);
}

TEST_F(Frames, AMessageOverSixtyFourMegabytesEndsOnlyTheSender) {
  auto d = room_of(2);
  auto& ws = d[0]->stream();
  ws.binary(true);
  std::string piece(8u << 20, 'q');
  try {
    for (int i = 0; i < 8; ++i) ws.write_some(false, net::buffer(piece));  // 64 MiB so far
    ws.write_some(true, net::buffer(std::string_view("!")));               // one byte more
  } catch (const std::exception&) {
  }
  expect_log("#1 离开房间 房间=48** 剩余成员=1 已通知其他设备");
  expect_log("#1 连接关闭 文本消息=2 密钥帧=0 数据帧=0 累计转发字节=0");
  EXPECT_EQ(d[1]->read_text(), R"({"action":"peer_left"})");
  EXPECT_TRUE(d[1]->drain_until_pong().empty());
}

}  // namespace
}  // namespace pendra::test
