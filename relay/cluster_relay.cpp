#include "relay/cluster_relay.h"

#include <boost/json/object.hpp>

#include "base/event_log.h"
#include "base/metrics.h"
#include "relay/control.h"
#include "relay/display.h"
#include "relay/frame.h"
#include "relay/outbox.h"

namespace pendra {

void ClusterRelay::remote_peer_joined(const std::string& room, std::size_t members_after,
                                      const ClusterRecipients& to) {
  auto notice = std::make_shared<const std::string>(
      serialize_sorted(boost::json::object{{"action", "peer_joined"}, {"members", members_after}}));
  auto reg = registry_->lock();
  Room* r = reg.find_room(room);
  if (!r) return;
  std::size_t notified = 0;
  for (const auto& [id, member] : r->members) {
    if (!to.includes(id)) continue;
    send_json_text(member.outbox, notice);
    ++notified;
  }
  log_event(0, "其他节点有设备加入 房间=" + mask_room_code(room) + " 成员数=" + std::to_string(members_after) +
                   " 已通知 " + std::to_string(notified) + " 台设备");
}

void ClusterRelay::remote_peer_left(const std::string& room, std::size_t count, const ClusterRecipients& to) {
  auto reg = registry_->lock();
  Room* r = reg.find_room(room);
  if (!r || count == 0) return;
  std::size_t notified = 0;
  for (const auto& [id, member] : r->members) {
    if (!to.includes(id)) continue;
    for (std::size_t i = 0; i < count; ++i) send_json_text(member.outbox, peer_left_json());
    ++notified;
  }
  log_event(0, "其他节点有设备离开 房间=" + mask_room_code(room) + " 离开数=" + std::to_string(count) + " 已通知 " +
                   std::to_string(notified) + " 台设备");
}

// Logged under the leaver's number, after its own closing lines.
void ClusterRelay::peer_left_here(const std::string& room, std::uint64_t conn_id) {
  auto reg = registry_->lock();
  Room* r = reg.find_room(room);
  if (!r) return;
  for (const auto& [id, member] : r->members) send_json_text(member.outbox, peer_left_json());
  log_event(conn_id, "已通知 " + std::to_string(r->member_count()) + " 台设备：设备离开 房间=" + mask_room_code(room));
}

// The same choice of recipients as for a frame from a member here, among
// `to`: every member, or for a directed frame the members with the target
// identity and those that have not announced one. The sender is on another
// node, so nobody here is left out for being it.
void ClusterRelay::remote_frame(const std::string& room, std::shared_ptr<const std::string> frame,
                                const ClusterRecipients& to) {
  FrameInfo info = classify_frame(*frame);
  std::vector<std::uint64_t> recipients;
  std::size_t unconfirmed = 0;
  std::uint64_t delivered = 0;
  auto reg = registry_->lock();
  Room* r = reg.find_room(room);
  if (!r) {
    remote_frame_dropped(room, std::move(frame));
    return;
  }
  recipients.reserve(r->members.size());
  for (const auto& [id, member] : r->members) {
    if (!to.includes(id)) continue;
    if (info.target) {
      if (member.identity && *member.identity != *info.target) continue;
      if (!member.identity) ++unconfirmed;
    }
    recipients.push_back(id);
    if (member.outbox.push(OutMessage{frame, true})) ++delivered;
  }
  metrics::add(metrics::Counter::deliveries, delivered);
  log_event(0, "来自其他节点的" + frame_log_text(info, mask_room_code(room), frame->size(), recipients, unconfirmed));
}

// On the link's thread: the lines of a whole message of frames go out in one
// write(2), and each recipient's writer (on the workers) is woken once, when
// all of them are queued, where each frame would otherwise take a write and
// perhaps a wake-up of its own.
void ClusterRelay::remote_batch(const std::function<void()>& deliveries) {
  WakeupBatch wakeups;
  {
    LogBatch lines(0);
    deliveries();
  }
  wakeups.flush();
}

void ClusterRelay::remote_frame_dropped(const std::string& room, std::shared_ptr<const std::string> frame) {
  metrics::add(metrics::Counter::undelivered_no_member);
  FrameInfo info = classify_frame(*frame);
  std::vector<std::uint64_t> none;
  log_event(0, "来自其他节点的" + frame_log_text(info, mask_room_code(room), frame->size(), none, 0) +
                   "，本节点已无该房间成员，已丢弃");
}

std::vector<std::pair<std::string, std::uint64_t>> ClusterRelay::local_members() {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  auto reg = registry_->lock();
  reg.for_each_member([&](const std::string& room, std::uint64_t conn_id) { out.emplace_back(room, conn_id); });
  return out;
}

}  // namespace pendra
