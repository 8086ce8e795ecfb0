#pragma once
// What the link says about an outage of its store: one line when the link
// drops, one when it is back, and every frame for other nodes lost on the
// way counted in exactly one of them. A link that comes back and fails again
// before it was declared restored (a flapping store) is still in the same
// outage: no new line, and what it lost meanwhile goes into the line that
// ends the outage rather than being forgotten. Pure; the link's thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/metrics.h"

namespace pendra {

class OutageLedger {
 public:
  // `n` frames for other nodes will never arrive.
  void lost(std::uint64_t n = 1) {
    lost_ += n;
    metrics::add(metrics::Counter::cluster_lost_outage, n);
    metrics::add(metrics::Counter::undelivered_cluster_loss, n);
  }
  std::uint64_t unlogged_losses() const { return lost_; }
  bool in_outage() const { return logged_; }

  // The link failed for `reason`. Returns the line that opens the outage,
  // with the frames lost until now; nullopt while one is open already.
  std::optional<std::string> down(std::string_view reason) {
    if (logged_) return std::nullopt;
    logged_ = true;
    std::string line = "Redis 连接已断开，仅转发本节点内的消息 原因=" +
                       (reason.empty() ? std::string("未知") : std::string(reason)) +
                       " 未送达的跨节点数据帧=" + std::to_string(lost_);
    lost_ = 0;
    return line;
  }

  // Every member is registered again (`members` of them). Returns the line
  // that closes the outage, with the frames lost since it opened; nullopt
  // when none is open.
  std::optional<std::string> restored(std::size_t members) {
    if (!logged_) return std::nullopt;
    logged_ = false;
    std::string line = "Redis 连接已恢复 已重新登记成员数=" + std::to_string(members) +
                       " 断开期间未送达的跨节点数据帧=" + std::to_string(lost_);
    lost_ = 0;
    return line;
  }

 private:
  bool logged_ = false;
  std::uint64_t lost_ = 0;
};

}  // namespace pendra
