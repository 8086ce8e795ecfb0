#pragma once
// What other nodes of a cluster cause on this one: their devices joining and
// leaving this node's rooms, and their frames for this node's members.

#include <memory>

#include "relay/cluster_link.h"
#include "relay/room_registry.h"

namespace pendra {

// Delivers the other nodes' events to the members held here, through the
// registry: every call takes the registry lock for a short stretch of pushes
// and one log line (with connection number 0, as the event belongs to no
// connection of this node). Callable from any thread.
class ClusterRelay final : public ClusterEvents {
 public:
  explicit ClusterRelay(std::shared_ptr<RoomRegistry> registry) : registry_(std::move(registry)) {}

  void remote_peer_joined(const std::string& room, std::size_t members_after, const ClusterRecipients& to) override;
  void remote_peer_left(const std::string& room, std::size_t count, const ClusterRecipients& to) override;
  void peer_left_here(const std::string& room, std::uint64_t conn_id) override;
  void remote_frame(const std::string& room, std::shared_ptr<const std::string> frame,
                    const ClusterRecipients& to) override;
  void remote_batch(const std::function<void()>& deliveries) override;
  void remote_frame_dropped(const std::string& room, std::shared_ptr<const std::string> frame) override;
  std::vector<std::pair<std::string, std::uint64_t>> local_members() override;

 private:
  std::shared_ptr<RoomRegistry> registry_;
};

}  // namespace pendra
