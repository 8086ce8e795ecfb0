// Abuse over real sockets: clients that misbehave must only ever end their
// own connection, while everyone else's traffic continues intact.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/harness.h"

namespace pendra::test {
namespace {

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

class Abuse : public ::testing::Test {
 protected:
  void SetUp() override { server = ServerProcess::start(); }

  std::unique_ptr<WsClient> member(const std::string& room, int id) {
    auto c = std::make_unique<WsClient>(server->port());
    EXPECT_TRUE(server->wait_for_log_prefix("#" + std::to_string(id) + " 连接建立").has_value());
    c->send_text(join_json(room));
    EXPECT_TRUE(server->wait_for_log_prefix("#" + std::to_string(id) + " 已通知").has_value());
    return c;
  }

  void expect_log(const std::string& line, std::chrono::milliseconds timeout = WAIT) {
    EXPECT_TRUE(server->wait_for_log(line, timeout)) << "missing: " << line << "\n" << server->stderr_text().substr(0, 6000);
  }

  std::unique_ptr<ServerProcess> server;
};

// A member that never reads while another floods the room with large frames:
// its queue must not grow without bound. The server ends that one connection
// once it holds more than the bound for it, and the reading member gets
// every frame.
TEST_F(Abuse, AStalledReaderIsCutOffAtTheQueueBoundAndOthersAreServed) {
  auto stalled = std::make_unique<WsClient>(server->port());
  // Keep the kernel from buffering much on the stalled side.
  stalled->stream().next_layer().set_option(net::socket_base::receive_buffer_size(4096));
  ASSERT_TRUE(server->wait_for_log_prefix("#1 连接建立").has_value());
  stalled->send_text(join_json("6666"));
  EXPECT_EQ(stalled->read_text(), R"({"action":"joined","members":1,"role":"first"})");
  auto sender = member("6666", 2);
  auto reader = member("6666", 3);
  for (auto* c : {sender.get(), reader.get()}) c->drain_until_pong();

  constexpr int kFrames = 48;  // 384 MiB in 8 MiB frames, well past the 256 MiB bound
  const std::string chunk(8u << 20, 'f');
  std::string flood_error;
  std::thread flood([&] {
    try {
      for (int i = 0; i < kFrames; ++i) sender->send_binary(std::string(1, '\x02') + std::to_string(i) + chunk);
    } catch (const std::exception& e) {
      flood_error = e.what();
    }
  });
  std::string read_error;
  int peer_left_seen = 0;  // the stalled member's, somewhere among the frames
  try {
    for (int i = 0; i < kFrames && read_error.empty(); ++i) {
      WsClient::Message m = reader->read(60s);
      if (!m.binary && m.data == R"({"action":"peer_left"})") {
        ++peer_left_seen;
        --i;
        continue;
      }
      const std::string& got = m.data;
      if (got.size() != 1 + std::to_string(i).size() + chunk.size() ||
          got.compare(1, std::to_string(i).size(), std::to_string(i)) != 0) {
        read_error = "frame " + std::to_string(i) + " differs";
      }
    }
  } catch (const std::exception& e) {
    read_error = e.what();
  }
  flood.join();
  ASSERT_EQ(flood_error, "");
  ASSERT_EQ(read_error, "");
  expect_log("#1 待发送数据积压超过上限，连接中断 上限字节数=268435456");
  expect_log("#1 离开房间 房间=66** 剩余成员=2 已通知其他设备");
  ASSERT_TRUE(server->wait_for_log_prefix("#1 连接关闭 文本消息=1 ").has_value());
  EXPECT_EQ(sender->drain_until_pong().size(), 1u);  // the peer_left
  EXPECT_EQ(peer_left_seen + reader->drain_until_pong().size(), 1u);
  // The memory the stalled member held is given back to the frames' owners.
  EXPECT_LT(rss_kib(server->pid()), 600u * 1024) << "server RSS after the cut";
}

}  // namespace
}  // namespace pendra::test
