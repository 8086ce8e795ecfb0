#include "cluster/room_view.h"

#include <utility>

namespace pendra {

bool RoomView::own(std::string_view key) const {
  return key.size() > self_.size() && key.compare(0, self_.size(), self_) == 0 && key[self_.size()] == ':';
}

void RoomView::add_node(std::string_view key) {
  std::string_view node = key_node(key);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) {
    nodes_.emplace(std::string(node), 1);
  } else {
    ++it->second;
  }
}

void RoomView::drop_node(std::string_view key) {
  auto it = nodes_.find(key_node(key));
  if (it != nodes_.end() && --it->second == 0) nodes_.erase(it);
}

void RoomView::apply_live(const MembershipEvent& event, std::vector<RoomNotice>& out) {
  if (event.version <= version_) return;  // already in the snapshot, or a duplicate
  version_ = event.version;
  std::size_t left = 0;
  for (const std::string& key : event.removed) {
    if (own(key)) {
      if (auto it = owed_.find(key); it != owed_.end()) {
        out.push_back({RoomNotice::Kind::kLeftHere, it->second});
        owed_.erase(it);
      }
      continue;
    }
    if (remote_.erase(key) == 1 || stale_.erase(key) == 1) {
      drop_node(key);
      ++left;
    }
  }
  if (left > 0) out.push_back({RoomNotice::Kind::kLeft, left});
  std::size_t back = 0, fresh = 0;
  for (const std::string& key : event.added) {
    if (own(key)) continue;
    if (stale_.erase(key) == 1) {
      remote_.insert(key);  // back after a resync: its device never left
      ++back;
    } else if (remote_.insert(key).second) {
      add_node(key);
      ++fresh;
    }
  }
  // One notice per new device, each with the count just after it joined.
  announce(back, fresh, event.members_after, out);
}

// The notices for `back` keys known before and `fresh` new ones, in that
// order, each with the count just after it (the last with `after`).
void RoomView::announce(std::size_t back, std::size_t fresh, std::uint64_t after, std::vector<RoomNotice>& out) {
  const std::size_t total = back + fresh;
  for (std::size_t i = 0; i < total; ++i) {
    const std::size_t later = total - 1 - i;
    out.push_back({i < back ? RoomNotice::Kind::kKnown : RoomNotice::Kind::kJoined, after >= later ? after - later : 0});
  }
}

std::vector<RoomNotice> RoomView::apply_snapshot(std::uint64_t version, const std::vector<std::string>& keys,
                                                 std::size_t members_total) {
  std::vector<RoomNotice> out;
  if (live_) return out;
  std::unordered_set<std::string> snapshot;
  for (const std::string& key : keys) {
    if (!own(key)) snapshot.insert(key);
  }
  std::size_t fresh = 0;
  if (resyncing_) {
    // Known before: remote_ is empty and stale_ holds what was known.
    for (const std::string& key : snapshot) {
      if (stale_.erase(key) == 0) {
        add_node(key);
        ++fresh;
      }
    }
  } else {
    for (const std::string& key : stale_) drop_node(key);
    for (const std::string& key : remote_) drop_node(key);
    stale_.clear();
    for (const std::string& key : snapshot) add_node(key);
  }
  // Known before (a resync) or counted by the join that made the view.
  announce(snapshot.size() - fresh, fresh, members_total, out);
  remote_ = std::move(snapshot);
  version_ = version;
  live_ = true;
  resyncing_ = false;
  std::vector<MembershipEvent> early = std::move(early_);
  early_.clear();
  for (const MembershipEvent& event : early) apply_live(event, out);
  return out;
}

std::vector<RoomNotice> RoomView::apply_event(const MembershipEvent& event) {
  std::vector<RoomNotice> out;
  if (!live_) {
    early_.push_back(event);
    return out;
  }
  apply_live(event, out);
  return out;
}

void RoomView::reset_for_resync() {
  for (const std::string& key : remote_) stale_.insert(key);
  remote_.clear();
  live_ = false;
  resyncing_ = true;
  version_ = 0;
  early_.clear();
}

std::vector<RoomNotice> RoomView::expire_stale() {
  std::vector<RoomNotice> out;
  if (stale_.empty()) return out;
  for (const std::string& key : stale_) drop_node(key);
  out.push_back({RoomNotice::Kind::kLeft, stale_.size()});
  stale_.clear();
  return out;
}

void RoomView::owe_leave(std::string key, std::uint64_t conn_id) { owed_.insert_or_assign(std::move(key), conn_id); }

std::vector<RoomNotice> RoomView::settle_leave(const std::string& key) {
  std::vector<RoomNotice> out;
  if (auto it = owed_.find(key); it != owed_.end()) {
    out.push_back({RoomNotice::Kind::kLeftHere, it->second});
    owed_.erase(it);
  }
  return out;
}

std::vector<RoomNotice> RoomView::settle_leaves() {
  std::vector<RoomNotice> out;
  out.reserve(owed_.size());
  for (const auto& [key, conn_id] : owed_) out.push_back({RoomNotice::Kind::kLeftHere, conn_id});
  owed_.clear();
  return out;
}

}  // namespace pendra
