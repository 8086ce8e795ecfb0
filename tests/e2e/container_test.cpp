// The container image (Containerfile, built by scripts/image) run as users
// run it: `podman run -p PORT:9527 IMAGE`, the static server as PID 1 of
// the container. The health route answers, two devices relay through it,
// its event log reaches the runtime's output, and `podman stop` ends it in
// under 2 s (it does not wait out the grace period for a SIGKILL).
//
// Runs only when PENDRA_CONTAINER_IMAGE names the image. scripts/test's
// container stage sets it only once it has found, with an empty image run
// the same way, that this machine can run a container (where it cannot, the
// stage says so and leaves this test out), so here a container that does not
// serve is the image's fault and fails the test; it never passes without
// running.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "tests/e2e/harness.h"

namespace pendra::test {
namespace {

using Clock = std::chrono::steady_clock;

// The options this kind of machine needs to run a container: the runc
// runtime, and limits podman would otherwise try to raise beyond what the
// machine allows. scripts/test's probe runs its empty image with the same.
const std::vector<std::string> RUN_OPTIONS = {"--runtime", "runc", "--ulimit", "nofile=20000:20000",
                                              "--ulimit", "nproc=32768:32768"};

TEST(ContainerImage, ServesRelaysAndStopsAtOnce) {
  const char* image = std::getenv("PENDRA_CONTAINER_IMAGE");
  if (image == nullptr || *image == '\0') {
    GTEST_SKIP() << "NOT RUN: PENDRA_CONTAINER_IMAGE is not set (scripts/test's container stage sets it)";
  }
  auto podman = find_program("podman");
  ASSERT_TRUE(podman) << "podman is not installed (scripts/image installs it)";

  TempDir dir;
  const std::uint16_t port = pick_free_port();
  const std::string name = "pendra-test-" + std::to_string(::getpid()) + "-" + std::to_string(port);
  std::vector<std::string> argv = {*podman, "run", "--rm", "--name", name};
  argv.insert(argv.end(), RUN_OPTIONS.begin(), RUN_OPTIONS.end());
  argv.insert(argv.end(), {"-p", "127.0.0.1:" + std::to_string(port) + ":9527", image});
  const Clock::time_point started = Clock::now();
  // Stopped by name below; should that not happen, SIGKILL to the podman
  // client, then `podman rm -f` by name.
  ExternalProcess run(argv, dir.path() / "output.log", SIGKILL);
  struct Remove {
    std::string podman, name;
    ~Remove() { std::system((podman + " rm -f " + name + " >/dev/null 2>&1").c_str()); }
  } remove{*podman, name};

  bool healthy = false;
  while (!healthy && run.running() && Clock::now() - started < 2 * WAIT) {
    try {
      auto res = http_request(port, "GET / HTTP/1.1\r\nHost: pendra\r\nConnection: close\r\n\r\n");
      healthy = res.result_int() == 200 && res.body() == "Pendra relay OK";
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  const double up_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (!healthy) FAIL() << "the container did not answer the health route:\n" << run.output();
  std::printf("podman run to the health answer: %.0f ms\n", up_ms);

  WsClient a(port), b(port);
  a.send_text(join_json("2468"));
  EXPECT_EQ(a.read_text(), joined_json(1, true));
  b.send_text(join_json("2468"));
  EXPECT_EQ(b.read_text(), joined_json(2, false));
  EXPECT_EQ(a.read_text(), peer_joined_json(2));
  const std::string frame = "\x02" "clipboard through the container";
  a.send_binary(frame);
  EXPECT_EQ(b.read_binary(), frame);
  b.send_binary("\x01" "key frame back");
  EXPECT_EQ(a.read_binary(), "\x01" "key frame back");
  // The runtime passes the container's output on a moment later.
  auto shows = [&run](const std::string& text) {
    auto deadline = Clock::now() + WAIT;
    while (run.output().find(text) == std::string::npos && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return run.output().find(text) != std::string::npos;
  };
  EXPECT_TRUE(shows("Pendra 中继服务已启动：0.0.0.0:9527\n")) << run.output();
  EXPECT_TRUE(shows(" 广播数据帧 ")) << run.output();

  const Clock::time_point stop = Clock::now();
  int stopped = std::system((*podman + " stop --time 10 " + name + " >/dev/null").c_str());
  while (run.running() && Clock::now() - stop < 2 * WAIT) std::this_thread::sleep_for(10ms);
  const double stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - stop).count();
  EXPECT_EQ(stopped, 0);
  ASSERT_FALSE(run.running());
  std::printf("podman stop: the container ended %.0f ms after the request\n", stop_ms);
  EXPECT_LT(stop_ms, 2000.0) << "podman waited for its grace period: SIGTERM was ignored";
  EXPECT_EQ(run.stop(), 128 + SIGTERM);
}

}  // namespace
}  // namespace pendra::test
