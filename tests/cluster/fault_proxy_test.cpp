// The fault-injecting proxy itself, between a blocking hiredis client and a
// real redis-server: each fault does what the cluster tests rely on.

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "tests/cluster/fault_proxy.h"
#include "tests/cluster/redis_fixture.h"

namespace pendra::test {
namespace {

using Clock = std::chrono::steady_clock;

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

ContextPtr connect_to(std::uint16_t port, std::chrono::milliseconds timeout = 2000ms) {
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ContextPtr c(redisConnectWithTimeout("127.0.0.1", port, tv));
  EXPECT_TRUE(c && !c->err);
  if (c) redisSetTimeout(c.get(), tv);
  return c;
}

// The reply to one command, or null on error or timeout.
ReplyPtr run(redisContext* c, const std::vector<std::string>& argv) {
  std::vector<const char*> ptrs;
  std::vector<std::size_t> lens;
  for (const std::string& a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
  return ReplyPtr(
      static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), ptrs.data(), lens.data())));
}

class FaultProxyTest : public ::testing::Test {
 protected:
  RedisServer redis_;
  FaultProxy proxy_{redis_.port()};
};

TEST_F(FaultProxyTest, ForwardsBothWaysAndFindsAConnectionByWhatItSent) {
  ContextPtr a = connect_to(proxy_.port());
  ContextPtr b = connect_to(proxy_.port());
  ASSERT_TRUE(run(a.get(), {"CLIENT", "SETNAME", "node-cmd"}));
  ASSERT_TRUE(run(b.get(), {"CLIENT", "SETNAME", "node-sub"}));
  std::string big(3u << 20, 'v');
  ASSERT_TRUE(run(a.get(), {"SET", "k", big}));
  ReplyPtr r = run(b.get(), {"GET", "k"});
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->str, r->len), big);
  EXPECT_EQ(proxy_.connections(), 2u);
  EXPECT_EQ(proxy_.find("node-sub"), std::optional<std::size_t>(1));
  EXPECT_EQ(proxy_.find("node-cmd"), std::optional<std::size_t>(0));
  EXPECT_FALSE(proxy_.find("nobody"));
}

// Delay adds latency to every reply; throttling bounds the rate.
TEST_F(FaultProxyTest, DelaysRepliesAndThrottles) {
  ContextPtr c = connect_to(proxy_.port());
  proxy_.delay_replies(200ms);
  auto start = Clock::now();
  ASSERT_TRUE(run(c.get(), {"PING"}));
  EXPECT_GE(Clock::now() - start, 200ms);
  proxy_.delay_replies(0ms);

  proxy_.throttle(4u << 20);  // 4 MiB/s
  std::string big(2u << 20, 'x');
  start = Clock::now();
  ASSERT_TRUE(run(c.get(), {"SET", "k", big}));
  EXPECT_GE(Clock::now() - start, 400ms);  // 2 MiB at 4 MiB/s
}

// A stalled direction keeps the connection open and silent; resumed, the
// bytes that waited arrive. A cut closes it.
TEST_F(FaultProxyTest, StallsOneDirectionAndCuts) {
  ContextPtr c = connect_to(proxy_.port(), 300ms);
  ASSERT_TRUE(run(c.get(), {"PING"}));
  proxy_.stall(0, FaultProxy::Direction::kToClient);
  EXPECT_FALSE(run(c.get(), {"SET", "stalled", "1"}));  // times out
  ReplyPtr stored = redis_.command({"GET", "stalled"});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, REDIS_REPLY_STRING);  // the command went through

  ContextPtr d = connect_to(proxy_.port());
  ASSERT_TRUE(run(d.get(), {"PING"}));
  proxy_.stall(1, FaultProxy::Direction::kToServer);
  proxy_.cut();
  EXPECT_FALSE(run(d.get(), {"PING"}));
  ContextPtr e = connect_to(proxy_.port());
  EXPECT_TRUE(run(e.get(), {"PING"}));
  proxy_.accept(false);
  ContextPtr f = connect_to(proxy_.port(), 300ms);
  EXPECT_FALSE(run(f.get(), {"PING"}));
}

}  // namespace
}  // namespace pendra::test
