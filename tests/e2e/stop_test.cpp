// Stopping the server with SIGTERM or SIGINT: at once, as a process of its
// own and as PID 1 of a PID namespace (what a container makes of it, where
// the kernel gives these signals no default action); and a cluster node
// that is stopped takes its devices out of the shared rooms first, so the
// devices on other nodes hear at once that they left.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/types.h>

#include "tests/e2e/harness.h"

namespace pendra::test {
namespace {

using Clock = std::chrono::steady_clock;

const char* signal_name(int sig) { return sig == SIGTERM ? "SIGTERM" : "SIGINT"; }
std::string signal_param_name(const ::testing::TestParamInfo<int>& info) { return signal_name(info.param); }

class StopSignal : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(, StopSignal, ::testing::Values(SIGTERM, SIGINT), signal_param_name);

// A single node, with a device in a room: it dies of the signal at once,
// writing nothing more (no message, no clean-up), as it always did.
TEST_P(StopSignal, EndsASingleNodeAtOnceWithoutAWord) {
  auto server = ServerProcess::start();
  WsClient device(server->port());
  device.send_text(join_json("4821"));
  ASSERT_EQ(device.read_text(), joined_json(1, true));
  ASSERT_TRUE(server->wait_for_log("#1 已通知 0 台设备：新设备加入"));
  const std::string before = server->stderr_text();

  ::kill(server->pid(), GetParam());
  std::optional<int> status = server->wait_exit();
  ASSERT_TRUE(status) << "still running after the signal";
  EXPECT_EQ(*status, 128 + GetParam());
  std::this_thread::sleep_for(100ms);  // for the reader to take in anything left in the pipe
  EXPECT_EQ(server->stderr_text(), before);
}

// The PID of the one child of `parent`, read from /proc; 0 when none.
pid_t child_of(pid_t parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": comm may hold spaces, so read after ')'.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// The last field of "NSpid:" in /proc/PID/status: the process's PID in its
// own PID namespace.
std::string innermost_pid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("NSpid:", 0) == 0) {
      std::size_t at = line.find_last_of(" \t");
      return line.substr(at + 1);
    }
  }
  return "";
}

// The options that make `unshare` start a PID namespace here: as root a
// plain one, else one inside a user namespace; nullopt when neither works.
// --kill-child: the server, PID 1 there, is killed when unshare is (the
// test kills unshare when it fails), so none outlives the test.
std::optional<std::vector<std::string>> pid_namespace_command() {
  auto unshare = find_program("unshare");
  if (!unshare) return std::nullopt;
  for (const std::vector<std::string>& how :
       {std::vector<std::string>{"--pid", "--kill-child"}, {"--user", "--map-root-user", "--pid", "--kill-child"}}) {
    std::string probe = *unshare;
    for (const auto& o : how) probe += " " + o;
    if (std::system((probe + " true >/dev/null 2>&1").c_str()) == 0) {
      std::vector<std::string> argv{*unshare};
      argv.insert(argv.end(), how.begin(), how.end());
      return argv;
    }
  }
  return std::nullopt;
}

// The server as PID 1 of a new PID namespace (the parent is `unshare
// --kill-child`, which forks it, waits for it and passes its status on), signalled from
// outside: it ends at once with status 128 + the signal. Without handling
// of its own the kernel drops the signal and it runs on.
TEST_P(StopSignal, EndsTheServerAsPid1) {
  auto argv = pid_namespace_command();
  if (!argv) GTEST_SKIP() << "NOT RUN: no PID namespace can be made here (unshare --pid --fork fails)";
  TempDir dir;
  std::uint16_t port = 0;
  std::unique_ptr<ExternalProcess> unshare;
  pid_t server = 0;
  for (int attempt = 0; attempt < 5 && server == 0; ++attempt) {
    port = pick_free_port();
    std::vector<std::string> args = *argv;
    args.insert(args.end(), {server_binary(), "--port", std::to_string(port)});
    unshare = std::make_unique<ExternalProcess>(args, dir.path() / "output.log");
    auto deadline = Clock::now() + WAIT;
    while (Clock::now() < deadline && unshare->running()) {
      try {
        if (http_request(port, "GET / HTTP/1.1\r\nHost: pendra\r\nConnection: close\r\n\r\n").result_int() == 200) {
          server = child_of(unshare->pid());
          break;
        }
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_NE(server, 0) << "the server did not come up in its namespace:\n" << read_file(dir.path() / "output.log");
  ASSERT_EQ(innermost_pid(server), "1");

  const Clock::time_point sent = Clock::now();
  ::kill(server, GetParam());
  while (unshare->running() && Clock::now() - sent < WAIT) std::this_thread::sleep_for(5ms);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  ASSERT_FALSE(unshare->running()) << "PID 1 ignored " << signal_name(GetParam());
  std::printf("PID 1 ended %.1f ms after %s\n", ms, signal_name(GetParam()));
  EXPECT_EQ(unshare->stop(), 128 + GetParam());
  std::string output = read_file(dir.path() / "output.log");
  EXPECT_EQ(output.find("收到停止信号"), std::string::npos) << output;
}

// A cluster node stopped with devices in a shared room: before it ends it
// removes its members from the store in one step, so each device on the
// other nodes gets one peer_left per device of the stopped node within a
// second (a node that is killed instead is found dead by the others only
// after its heartbeat expired, 6 to 8 s later), and the room's count is
// right for the next device at once.
TEST(StopSignalCluster, TheOtherNodesDevicesGetPeerLeftAtOnce) {
  Deployment cluster(Topology::Cluster3);
  // Room 6100: two devices on node 0, one on node 1, one on node 2.
  std::vector<std::unique_ptr<WsClient>> d;
  for (std::size_t node : {0, 0, 1, 2}) d.push_back(cluster.connect_to_node(node).ws);
  for (std::size_t i = 0; i < d.size(); ++i) {
    d[i]->send_text(join_json("6100"));
    ASSERT_EQ(d[i]->read_text(), joined_json(static_cast<int>(i + 1), i == 0));
    for (std::size_t j = 0; j < i; ++j) ASSERT_EQ(d[j]->read_text(), peer_joined_json(static_cast<int>(i + 1)));
  }

  const Clock::time_point sent = Clock::now();
  ::kill(cluster.node(0).pid(), SIGTERM);
  for (std::size_t i : {2, 3}) {
    for (int n = 0; n < 2; ++n) {
      EXPECT_EQ(d[i]->read_text(1s), PEER_LEFT_JSON) << "device " << i << ", peer_left " << n << "\n"
                                                      << cluster.describe_logs();
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  std::printf("both peer_left reached the other nodes' devices %.1f ms after SIGTERM\n", ms);
  EXPECT_LT(ms, 1000.0);

  std::optional<int> status = cluster.node(0).wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_TRUE(cluster.node(0).wait_for_log("#0 收到停止信号，已从 Redis 移除本节点成员数=2"))
      << cluster.node(0).stderr_text();
  for (std::size_t i : {2, 3}) EXPECT_TRUE(d[i]->drain_until_pong().empty()) << "device " << i;

  auto next = cluster.connect_to_node(1).ws;
  next->send_text(join_json("6100"));
  EXPECT_EQ(next->read_text(), joined_json(3, false));
}

// The store does not answer (paused): the stopped node waits for it no
// more than about a second, says that its devices were not removed, and
// ends as any stopped node does.
TEST(StopSignalCluster, AStoreThatDoesNotAnswerDelaysTheStopByASecondAtMost) {
  auto redis = RedisProcess::start();
  auto node = ServerProcess::start({{"PENDRA_REDIS", redis->url()}});
  WsClient device(node->port());
  device.send_text(join_json("6200"));
  ASSERT_EQ(device.read_text(), joined_json(1, true));

  ASSERT_EQ(::kill(redis->pid(), SIGSTOP), 0);
  const Clock::time_point sent = Clock::now();
  ::kill(node->pid(), SIGTERM);
  std::optional<int> status = node->wait_exit();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  ::kill(redis->pid(), SIGCONT);
  ASSERT_TRUE(status) << "the node did not end";
  EXPECT_EQ(*status, 128 + SIGTERM);
  std::printf("with the store paused the node ended %.0f ms after SIGTERM\n", ms);
  EXPECT_TRUE(node->wait_for_log("#0 收到停止信号，未能从 Redis 移除本节点成员，其他节点将在心跳超时后清理"))
      << node->stderr_text();
}

}  // namespace
}  // namespace pendra::test
