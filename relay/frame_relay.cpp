#include "relay/frame_relay.h"

#include <vector>

#include "relay/control.h"
#include "relay/display.h"
#include "relay/frame.h"
#include "base/event_log.h"
#include "base/metrics.h"

namespace pendra {

namespace {
constexpr metrics::Counter counter_of(FrameKind kind) {
  switch (kind) {
    case FrameKind::Key: return metrics::Counter::frames_key;
    case FrameKind::Broadcast: return metrics::Counter::frames_broadcast;
    case FrameKind::Directed: return metrics::Counter::frames_directed;
    default: return metrics::Counter::frames_unknown;
  }
}
}  // namespace

void relay_frame(Connection& sender, RoomRegistry& registry, std::shared_ptr<const std::string> frame) {
  const std::size_t length = frame->size();
  FrameInfo info = classify_frame(*frame);
  metrics::add(counter_of(info.kind));
  metrics::add(metrics::Counter::frame_bytes, length);
  if (!sender.current_room) {
    metrics::add(metrics::Counter::undelivered_not_joined);
    log_event(sender.conn_id, "未加入房间时收到数据帧，已丢弃");
    return;
  }
  const std::string& code = *sender.current_room;
  sender.forwarded_bytes += length;
  if (info.kind == FrameKind::Key) {
    ++sender.key_frames;
  } else {
    ++sender.data_frames;
  }

  // The thread's own list, kept from frame to frame to spare an allocation
  // per frame (nothing here relays another frame meanwhile).
  thread_local std::vector<std::uint64_t> recipients;
  recipients.clear();
  std::size_t unconfirmed = 0;
  std::uint64_t delivered = 0;
  auto reg = registry.lock();
  Room* room = reg.find_room(code);
  if (!room) {
    log_event(sender.conn_id, "房间已不存在 房间=" + mask_room_code(code));
  } else {
    recipients.reserve(room->members.size());
    for (const auto& [id, member] : room->members) {
      if (id == sender.conn_id) continue;
      if (info.target) {
        if (member.identity && *member.identity != *info.target) continue;
        if (!member.identity) ++unconfirmed;
      }
      recipients.push_back(id);
      // Every recipient gets the same immutable buffer: the bytes as
      // received, header included.
      if (member.outbox.push(OutMessage{frame, true})) ++delivered;
    }
  }
  metrics::add(metrics::Counter::deliveries, delivered);
  bool sent_elsewhere = false;
  std::string text = frame_log_text(info, mask_room_code(code), length, recipients, unconfirmed);
  if (ClusterLink* cluster = registry.cluster()) {
    // Members on other nodes get the frame through the link, which keeps
    // one sender's frames in order; a room whose members are all here keeps
    // its frames here.
    if (std::size_t remote = cluster->remote_members(code); remote > 0) {
      text += remote_suffix(remote);
      // A frame the link refuses here is counted here; one it drops later
      // is counted by the link, with its losses.
      sent_elsewhere = true;
      if (!cluster->publish_frame(code, sender.conn_id, frame)) {
        metrics::add(metrics::Counter::undelivered_cluster_loss);
        text += "，发往其他节点失败，已丢弃";
      }
    }
  }
  if (recipients.empty() && !sent_elsewhere) metrics::add(metrics::Counter::undelivered_no_member);
  log_event(sender.conn_id, text);
}

}  // namespace pendra
