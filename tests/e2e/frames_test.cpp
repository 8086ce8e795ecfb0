// Binary frame relay over real WebSockets: recipients of every kind of
// frame, byte-exact delivery and order, the log lines, the closing counters,
// and the WebSocket size limits.
//
// Suite Frames runs on every topology (one node, and three nodes sharing
// rooms through Redis with device i on node i % 3): the frames every device
// receives are checked on both, the event log where there is one node.
// FramesOneNode holds the cases that are about one node's log alone.

#include <gtest/gtest.h>

#include <random>
#include <set>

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

class Frames : public DeploymentTest {
 protected:
  // Connects `n` devices (the next device indices, so in a cluster they are
  // spread over the nodes), joins them to `room` one after the other, and
  // reads the join replies and notices, each exactly, so every inbox starts
  // empty.
  std::vector<std::unique_ptr<WsClient>> room_of(int n, const std::string& room = "4821") {
    std::vector<std::unique_ptr<WsClient>> devices;
    std::size_t first = next_device;
    for (int i = 0; i < n; ++i) devices.push_back(connect(next_device++));
    for (int i = 0; i < n; ++i) {
      devices[i]->send_text(join_json(room));
      // The next join must count this one: on one node its notices are
      // out once the log says so; a cluster node has answered the join only
      // after the store counted it.
      if (single()) {
        EXPECT_TRUE(server().wait_for_log_prefix("#" + std::to_string(number_of(first + i)) + " 已通知 ").has_value());
      } else {
        EXPECT_EQ(devices[i]->read_text(), joined_json(i + 1, i == 0));
      }
    }
    // Then one notice for every later member. Notices of joins on
    // different nodes may overtake one another, so their order is not
    // judged.
    for (int i = 0; i < n; ++i) {
      if (single()) {
        EXPECT_EQ(devices[i]->read_text(), joined_json(i + 1, i == 0));
      }
      std::multiset<std::string> got, expected;
      for (int j = i + 1; j < n; ++j) {
        expected.insert(peer_joined_json(j + 1));
        got.insert(devices[i]->read_text());
      }
      EXPECT_EQ(got, expected) << "member " << i;
      EXPECT_TRUE(devices[i]->drain_until_pong().empty());
    }
    return devices;
  }

  // Registers an identity and waits until the device's node has it.
  void announce(WsClient& device, std::size_t index, const std::string& hex) {
    device.send_text(announce_json(hex));
    if (single()) {
      EXPECT_TRUE(server().wait_for_log_prefix("#" + std::to_string(number_of(index)) + " 当前成员 ").has_value());
    } else {
      EXPECT_TRUE(device.drain_until_pong().empty());  // handled in order, before the ping
    }
  }

  // Proves that the devices `quiet` of room `d` have received nothing more
  // than the test read. On one node a ping answered first shows that
  // nothing was queued for them. In a cluster a frame may still be on its
  // way from another node when the pong comes; since one sender's frames
  // arrive in order, a marker from `sender` that reaches every other member
  // next proves that nothing of the sender's came before it.
  void expect_nothing_more(const std::vector<std::unique_ptr<WsClient>>& d, std::size_t sender,
                           std::initializer_list<std::size_t> quiet) {
    if (!single()) {
      std::string marker = frame(0x02, "marker " + std::to_string(++markers));
      d[sender]->send_binary(marker);
      for (std::size_t i = 0; i < d.size(); ++i) {
        if (i != sender) {
          EXPECT_EQ(d[i]->read_binary(), marker) << "device " << i;
        }
      }
    }
    for (std::size_t i : quiet) EXPECT_TRUE(d[i]->drain_until_pong().empty()) << "device " << i;
  }

  void expect_log(const std::string& line) {
    if (!single()) return;  // see the top of the file
    EXPECT_TRUE(server().wait_for_log(line)) << "missing: " << line << "\nlog:\n" << server().stderr_text();
  }

  std::size_t next_device = 0;
  int markers = 0;
};
INSTANTIATE_TEST_SUITE_P(, Frames, EVERY_TOPOLOGY, TopologyName());

// Cases about one node's log lines and counters only.
class FramesOneNode : public Frames {};
INSTANTIATE_TEST_SUITE_P(, FramesOneNode, ::testing::Values(Topology::Single), TopologyName());

TEST_P(Frames, BroadcastKeyAndUnknownFramesReachEveryOtherMemberByteForByte) {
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
  expect_nothing_more(d, 1, {1});  // never back to the sender
  d[1]->close();
  std::uint64_t total = 0;
  for (const auto& c : cases) total += c.bytes.size();
  expect_log("#2 连接关闭 文本消息=3 密钥帧=1 数据帧=5 累计转发字节=" + std::to_string(total));
}

TEST_P(Frames, DirectedFramesGoToTheTargetAndToUnconfirmedMembers) {
  auto d = room_of(4);  // #1 sender, #2 target, #3 other identity, #4 unconfirmed
  std::string target = identity_bytes(0xA1, 0x22);
  announce(*d[0], 0, hex_identity(0xA1, 0x22));  // the sender carries the target identity too
  announce(*d[1], 1, hex_identity(0xA1, 0x22));
  announce(*d[2], 2, hex_identity(0xB2, 0x33));

  std::string directed = frame(0x03, target + "payload");
  d[0]->send_binary(directed);
  EXPECT_EQ(d[1]->read_binary(), directed);
  EXPECT_EQ(d[3]->read_binary(), directed);
  expect_log("#1 定向数据帧 房间=48** 目标设备=a1222222… 字节数=40 转发给 2 台设备（#2、#4），其中 1 台身份未确认");
  expect_nothing_more(d, 0, {0, 2});  // not back to the sender, whose identity matches

  // Once #4 is confirmed with another identity, a frame for nobody reaches nobody.
  announce(*d[3], 3, hex_identity(0xC3, 0x44));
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

  expect_nothing_more(d, 0, {1, 2, 3});
  d[0]->close();
  expect_log("#1 连接关闭 文本消息=4 密钥帧=0 数据帧=4 累计转发字节=" + std::to_string(40 + 34 + 33 + 34));
}

TEST_P(FramesOneNode, FramesOutsideARoomAreDroppedAndNotCounted) {
  WsClient a(server().port());
  a.send_binary(frame(0x01, "key"));
  a.send_binary(frame(0x02, "data"));
  expect_log("#1 未加入房间时收到数据帧，已丢弃");
  a.close();
  expect_log("#1 连接关闭 文本消息=0 密钥帧=0 数据帧=0 累计转发字节=0");
  auto lines = server().log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "#1 未加入房间时收到数据帧，已丢弃"), 2);
}

TEST_P(FramesOneNode, AloneInARoomFramesAreCountedButGoNowhere) {
  auto d = room_of(1);
  d[0]->send_binary(frame(0x02, "hello"));
  expect_log("#1 广播数据帧 房间=48** 字节数=6 未转发给任何设备");
  d[0]->drop();
  expect_log("#1 连接关闭 文本消息=2 密钥帧=0 数据帧=1 累计转发字节=6");
}

TEST_P(FramesOneNode, RecipientsAreListedInNumericOrder) {
  // Members #2, #5 and #11 besides the sender #1; the others sit in another room.
  std::vector<std::unique_ptr<WsClient>> all;
  for (int i = 1; i <= 11; ++i) {
    all.push_back(std::make_unique<WsClient>(server().port()));
    ASSERT_TRUE(server().wait_for_log_prefix("#" + std::to_string(i) + " 连接建立").has_value());
  }
  for (int i = 1; i <= 11; ++i) {
    bool member = i == 1 || i == 2 || i == 5 || i == 11;
    all[i - 1]->send_text(join_json(member ? "3000" : "3001"));
    ASSERT_TRUE(server().wait_for_log_prefix("#" + std::to_string(i) + " 已通知").has_value());
  }
  all[0]->send_binary(frame(0x02, "x"));
  expect_log("#1 广播数据帧 房间=30** 字节数=2 转发给 3 台设备（#2、#5、#11）");
}

TEST_P(Frames, ABurstArrivesCompleteAndInOrderAtEveryRecipient) {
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

TEST_P(Frames, AFragmentedTwentyMegabyteMessageArrivesIntact) {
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

TEST_P(Frames, AFrameOverSixteenMegabytesEndsOnlyTheSender) {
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
  if (single()) {
    EXPECT_FALSE(server().wait_for_log_prefix("#1 收到关闭请求", 100ms).has_value());
  }
  for (int r : {1, 2}) EXPECT_EQ(d[r]->read_text(), R"({"action":"peer_left"})");
  // The others go on relaying, and exactly 16 MiB in one frame is fine.
  std::string max = frame(0x02, std::string((16u << 20) - 1, 'y'));
  d[1]->stream().auto_fragment(false);
  d[1]->send_binary(max);
  EXPECT_TRUE(d[2]->read_binary(30s) == max);
}

TEST_P(Frames, AMessageOverSixtyFourMegabytesEndsOnlyTheSender) {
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
