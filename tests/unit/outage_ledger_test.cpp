#include "cluster/outage_ledger.h"

#include <gtest/gtest.h>

namespace {

using pendra::OutageLedger;

// A store that flaps: the link comes back and fails again before its
// members were registered again. One outage, two lines, and the frames lost
// in the second failure are in the closing line, not dropped unlogged.
TEST(OutageLedger, AFlappingLinkIsOneOutageAndKeepsEveryLoss) {
  OutageLedger ledger;
  ledger.lost(2);
  EXPECT_EQ(ledger.down("连接已关闭"), "Redis 连接已断开，仅转发本节点内的消息 原因=连接已关闭 未送达的跨节点数据帧=2");
  ledger.lost(3);  // came back, sent, failed again before the resync ended
  EXPECT_EQ(ledger.down("Redis 无响应"), std::nullopt);
  ledger.lost(1);
  EXPECT_EQ(ledger.down(""), std::nullopt);
  EXPECT_EQ(ledger.restored(7), "Redis 连接已恢复 已重新登记成员数=7 断开期间未送达的跨节点数据帧=4");
  EXPECT_EQ(ledger.unlogged_losses(), 0u);
  EXPECT_EQ(ledger.restored(7), std::nullopt);

  // The next outage starts from nothing; a reason-less failure says so.
  EXPECT_EQ(ledger.down(""), "Redis 连接已断开，仅转发本节点内的消息 原因=未知 未送达的跨节点数据帧=0");
  EXPECT_EQ(ledger.restored(0), "Redis 连接已恢复 已重新登记成员数=0 断开期间未送达的跨节点数据帧=0");
}

}  // namespace
