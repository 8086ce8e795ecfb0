#include "base/system_memory.h"

#include <gtest/gtest.h>

#include "relay/outbox.h"

namespace {

TEST(SystemMemory, ParsesLimitFiles) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> limit;
  };
  const Case cases[] = {
      {"max\n", std::nullopt},
      {"536870912\n", 536870912u},
      {"9223372036854771712\n", 9223372036854771712u},  // v1's "no limit"
      {"", std::nullopt},
      {"12ab\n", std::nullopt},
      {"-1\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pendra::parse_memory_limit(c.text), c.limit) << c.text;
}

TEST(SystemMemory, FindsTheGroupPathsOfBothVersions) {
  auto v1 = pendra::parse_proc_cgroup(
      "9:name=systemd:/\n5:devices:/\n4:memory:/process_api/f074\n2:cpu,cpuacct:/x\n0::/\n");
  EXPECT_EQ(v1.memory, "/process_api/f074");
  EXPECT_EQ(v1.unified, "/");
  auto v2 = pendra::parse_proc_cgroup("0::/system.slice/pendra-server.service\n");
  EXPECT_EQ(v2.unified, "/system.slice/pendra-server.service");
  EXPECT_FALSE(v2.memory.has_value());
  auto joint = pendra::parse_proc_cgroup("3:cpu,memory,pids:/box");
  EXPECT_EQ(joint.memory, "/box");
  EXPECT_FALSE(pendra::parse_proc_cgroup("garbage\n").memory.has_value());
}

TEST(SystemMemory, TheQueueBudgetIsAQuarterButAtLeastOneConnectionsBound) {
  constexpr std::uint64_t GiB = 1u << 30;
  EXPECT_EQ(pendra::queue_budget_for(24 * GiB), 6 * GiB);
  EXPECT_EQ(pendra::queue_budget_for(2 * GiB), GiB / 2);
  EXPECT_EQ(pendra::queue_budget_for(GiB / 2), pendra::OUTBOX_LIMIT_BYTES);
  EXPECT_GT(pendra::usable_memory_bytes(), 0u);
}

}  // namespace
