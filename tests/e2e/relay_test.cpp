// The relay core over real WebSockets: connection numbers, joins and their
// replies and notices, announces, refusals, and the teardown of a connection
// by close and by a dropped TCP connection.
//
// Suite Relay runs on every topology (one node, and three nodes sharing
// rooms through Redis with device i on node i % 3): what devices receive is
// checked on both, the event log where there is one node. RelayOneNode is
// about one node's log and connection numbers only.

#include <gtest/gtest.h>

#include <set>

#include "tests/e2e/harness.h"

namespace pendra::test {
namespace {

const std::string kJoinedFirst = R"({"action":"joined","members":1,"role":"first"})";
const std::string kPong = R"({"action":"pong"})";
const std::string kPeerLeft = R"({"action":"peer_left"})";
const std::string kRoomError = R"({"action":"error","message":"房间号必须为4位数字"})";

std::string joined(int members, bool first) {
  return R"({"action":"joined","members":)" + std::to_string(members) + R"(,"role":")" +
         (first ? "first" : "member") + R"("})";
}
std::string peer_joined(int members) {
  return R"({"action":"peer_joined","members":)" + std::to_string(members) + "}";
}

class Relay : public DeploymentTest {
 protected:
  // Log lines name a room's members by the numbers one node gives them:
  // they are checked on a single node. In a cluster, what the devices
  // receive is checked instead.
  void expect_log(const std::string& line) {
    if (single()) {
      EXPECT_TRUE(server().wait_for_log(line)) << "missing: " << line;
    }
  }
};
INSTANTIATE_TEST_SUITE_P(, Relay, EVERY_TOPOLOGY, TopologyName());

class RelayOneNode : public ::testing::Test {
 protected:
  void SetUp() override { server = ServerProcess::start(); }

  // Connects a device and waits for its opening line, so that connection
  // numbers follow the order of the calls.
  std::unique_ptr<WsClient> connect() {
    auto c = std::make_unique<WsClient>(server->port());
    EXPECT_TRUE(server->wait_for_log("#" + std::to_string(++opened) + " 连接建立 来源=127.0.0.1:" +
                                     std::to_string(c->local_port())));
    return c;
  }

  void expect_log(const std::string& line) { EXPECT_TRUE(server->wait_for_log(line)) << "missing: " << line; }

  std::unique_ptr<ServerProcess> server;
  int opened = 0;
};

TEST_P(Relay, TwoDevicesJoinAnnounceAndLeaveByClose) {
  auto a = connect(0);
  a->send_text(join_json("1234"));
  EXPECT_EQ(a->read_text(), kJoinedFirst);
  expect_log("#1 加入房间 房间=12** 身份=创建者 成员数=1 成员列表=[#1:身份未确认]");
  expect_log("#1 已通知 0 台设备：新设备加入");

  auto b = connect(1);
  b->send_text(R"( {"room":" 1234 ","action":"join","x":{"y":[1,2,null]}} )");
  EXPECT_EQ(b->read_text(), joined(2, false));
  EXPECT_EQ(a->read_text(), peer_joined(2));
  expect_log("#2 加入房间 房间=12** 身份=加入者 成员数=2 成员列表=[#1:身份未确认 #2:身份未确认]");
  expect_log("#2 已通知 1 台设备：新设备加入");

  a->send_text(announce_json("3F00A17C" + std::string(56, 'e')));
  expect_log("#1 登记身份 房间=12** 标识=3f00a17c…");
  expect_log("#1 当前成员 [#1:3f00a17c… #2:身份未确认]");
  a->send_text(announce_json("3f00a17c" + std::string(56, 'E')));
  expect_log("#1 登记身份 房间=12** 标识=3f00a17c…（无变化）");
  // No reply to an announce, to anyone.
  EXPECT_TRUE(a->drain_until_pong().empty());
  EXPECT_TRUE(b->drain_until_pong().empty());

  b->close();
  expect_log("#2 收到关闭请求");
  expect_log("#2 离开房间 房间=12** 剩余成员=1 已通知其他设备");
  expect_log("#2 连接关闭 文本消息=2 密钥帧=0 数据帧=0 累计转发字节=0");
  EXPECT_EQ(a->read_text(), kPeerLeft);

  a->drop();
  expect_log("#1 离开房间 房间=12** 剩余成员=0 房间已销毁");
  expect_log("#1 连接关闭 文本消息=4 密钥帧=0 数据帧=0 累计转发字节=0");
  if (single()) {
    EXPECT_FALSE(server().wait_for_log("#1 收到关闭请求", 200ms));
  }
  await_leave(0);

  // The room is gone: the next device in it is first again.
  auto c = connect(2);
  c->send_text(join_json("1234"));
  EXPECT_EQ(c->read_text(), kJoinedFirst);
}

TEST_F(RelayOneNode, LogOrderOfOneConnection) {
  auto a = connect();
  a->send_text(join_json("0042"));
  EXPECT_EQ(a->read_text(), kJoinedFirst);
  a->close();
  ASSERT_TRUE(server->wait_for_log_prefix("#1 连接关闭").has_value());
  std::vector<std::string> expected{
      "#1 连接建立 来源=127.0.0.1:" + std::to_string(a->local_port()),
      "#1 加入房间 房间=00** 身份=创建者 成员数=1 成员列表=[#1:身份未确认]",
      "#1 已通知 0 台设备：新设备加入",
      "#1 收到关闭请求",
      "#1 离开房间 房间=00** 剩余成员=0 房间已销毁",
      "#1 连接关闭 文本消息=1 密钥帧=0 数据帧=0 累计转发字节=0",
  };
  EXPECT_EQ(server->log_lines(), expected);
  // Every line carries a well-formed local time stamp.
  for (const auto& line : server->stderr_lines()) EXPECT_TRUE(strip_stamp(line).has_value()) << line;
}

TEST_P(Relay, ThreeDevicesSeeEachOtherJoinAndLeave) {
  auto a = connect(0), b = connect(1), c = connect(2);
  a->send_text(join_json("5555"));
  EXPECT_EQ(a->read_text(), joined(1, true));
  b->send_text(join_json("5555"));
  EXPECT_EQ(b->read_text(), joined(2, false));
  EXPECT_EQ(a->read_text(), peer_joined(2));
  c->send_text(R"(["join","5555"])");
  EXPECT_EQ(c->read_text(), joined(3, false));
  EXPECT_EQ(a->read_text(), peer_joined(3));
  EXPECT_EQ(b->read_text(), peer_joined(3));
  expect_log("#3 已通知 2 台设备：新设备加入");

  b->drop();
  expect_log("#2 离开房间 房间=55** 剩余成员=2 已通知其他设备");
  EXPECT_EQ(a->read_text(), kPeerLeft);
  EXPECT_EQ(c->read_text(), kPeerLeft);
  EXPECT_TRUE(a->drain_until_pong().empty());
  EXPECT_TRUE(c->drain_until_pong().empty());
}

TEST_P(Relay, RoomsAreSeparate) {
  auto a = connect(0), b = connect(1);
  a->send_text(join_json("1111"));
  b->send_text(join_json("2222"));
  EXPECT_EQ(a->read_text(), kJoinedFirst);
  EXPECT_EQ(b->read_text(), kJoinedFirst);
  b->drop();
  expect_log("#2 离开房间 房间=22** 剩余成员=0 房间已销毁");
  await_leave(1);
  EXPECT_TRUE(a->drain_until_pong().empty());
}

TEST_F(RelayOneNode, RefusalsAreLoggedAndTheConnectionCarriesOn) {
  auto a = connect();
  // Ping works outside a room and is not logged.
  a->send_text(R"({"action":"ping"})");
  EXPECT_EQ(a->read_text(), kPong);
  a->send_text(R"(["ping"])");
  EXPECT_EQ(a->read_text(), kPong);

  struct Case {
    std::string text;
    std::string log;
    std::string reply;  // empty: none
  };
  std::vector<Case> cases{
      {R"({"action":"ping"} x)", "#1 文本消息格式错误，已忽略 字节数=19", ""},
      {R"({"action":null})", "#1 文本消息格式错误，已忽略 字节数=15", ""},
      {R"({"action":"join","action":"join","room":"1234"})", "#1 文本消息格式错误，已忽略 字节数=47", ""},
      {"[]", "#1 文本消息格式错误，已忽略 字节数=2", ""},
      {R"({"room":1234,"action":"join"})", "#1 文本消息格式错误，已忽略 字节数=29", ""},
      {"不是 JSON", "#1 文本消息格式错误，已忽略 字节数=11", ""},
      {R"({"action":"Join"})", "#1 未知指令=Join，已忽略", ""},
      {R"({"action":" join"})", "#1 未知指令= join，已忽略", ""},
      {R"({"action":"x\n[2024-05-01 09:03:07] #9 连接关闭"})",
       "#1 未知指令=x\\n[2024-05-01 09:03:07] #9 连接关闭，已忽略", ""},
      {announce_json("zz"), "#1 身份登记请求未加入房间，已忽略", ""},
      {join_json("１２３４"), "#1 配对码格式错误，已拒绝 位数=12", kRoomError},
      {join_json("12a4"), "#1 配对码格式错误，已拒绝 位数=4", kRoomError},
      {R"({"action":"join"})", "#1 配对码格式错误，已拒绝 位数=0", kRoomError},
      {join_json("\u3000 123 \u00a0"), "#1 配对码格式错误，已拒绝 位数=3", kRoomError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    a->send_text(c.text);
    expect_log(c.log);
    auto before_pong = a->drain_until_pong();
    if (c.reply.empty()) {
      EXPECT_TRUE(before_pong.empty());
    } else {
      ASSERT_EQ(before_pong.size(), 1u);
      EXPECT_EQ(before_pong[0].data, c.reply);
    }
  }
  // The forged line is not a line of its own.
  for (const auto& line : server->stderr_lines()) EXPECT_TRUE(strip_stamp(line).has_value()) << line;

  // Still outside any room, the device can join now.
  a->send_text(join_json("\u30001234 "));
  EXPECT_EQ(a->read_text(), kJoinedFirst);
  a->send_text(join_json("9999"));
  expect_log("#1 重复加入请求，已忽略");
  a->send_text(announce_json(std::string(63, 'a')));
  expect_log("#1 身份标识格式错误，已忽略 位数=63");
  a->send_text(announce_json(std::string(65, 'a')));
  expect_log("#1 身份标识格式错误，已忽略 位数=65");
  a->send_text(announce_json(std::string(63, 'a') + "g"));
  expect_log("#1 身份标识格式错误，已忽略 位数=64");
  a->send_text(announce_json(std::string(60, 'a') + "éé"));
  expect_log("#1 身份标识格式错误，已忽略 位数=64");
  a->send_text(R"({"action":"announce","room":"9999","pub":")" + std::string(62, '0') + "+f\"}");
  expect_log("#1 登记身份 房间=12** 标识=00000000…");
  EXPECT_TRUE(a->drain_until_pong().empty());
  a->close();
  expect_log("#1 离开房间 房间=12** 剩余成员=0 房间已销毁");
  expect_log("#1 连接关闭 文本消息=" + std::to_string(2 + cases.size() * 2 + 8) +
             " 密钥帧=0 数据帧=0 累计转发字节=0");
}

TEST_F(RelayOneNode, ConnectionNumbersCountUpAndAreNeverReused) {
  for (int i = 1; i <= 10; ++i) {
    auto c = connect();  // checks "#i 连接建立"
    if (i % 2 == 0) c->close();
  }
  expect_log("#10 连接关闭 文本消息=0 密钥帧=0 数据帧=0 累计转发字节=0");
}

TEST_P(Relay, ManyDevicesJoiningAtOnceAllGetConsistentReplies) {
  constexpr int kDevices = 12;
  std::vector<std::unique_ptr<WsClient>> devices;
  for (int i = 0; i < kDevices; ++i) devices.push_back(std::make_unique<WsClient>(deployment().port_of(i)));
  std::vector<std::thread> threads;
  std::vector<std::string> replies(kDevices);
  for (int i = 0; i < kDevices; ++i) {
    threads.emplace_back([&, i] {
      devices[i]->send_text(join_json("7777"));
      // A peer_joined of a device that joined just after may come first.
      for (;;) {
        std::string m = devices[i]->read_text();
        if (m.find("\"joined\"") != std::string::npos) {
          replies[i] = m;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  int firsts = 0;
  std::set<std::string> counts;
  for (const auto& r : replies) {
    if (r.find("\"first\"") != std::string::npos) ++firsts;
    counts.insert(r.substr(0, r.find(",\"role\"")));
  }
  EXPECT_EQ(firsts, 1);
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(kDevices));  // members 1..12, once each
}

}  // namespace
}  // namespace pendra::test
