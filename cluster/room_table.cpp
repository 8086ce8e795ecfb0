#include "cluster/room_table.h"

#include <algorithm>

namespace pendra {

RoomTable::Room& RoomTable::room_for(const std::string& name) {
  auto it = rooms_.find(name);
  if (it == rooms_.end()) {
    it = rooms_.emplace(name, Room(self_)).first;
    it->second.epoch = next_epoch_++;
  }
  return it->second;
}

void RoomTable::drop(Rooms::iterator it) {
  sink_.remote_count(it->first, 0);
  holding_.erase(it->first);
  rooms_.erase(it);
}

bool RoomTable::add_local(const std::string& room, std::uint64_t conn_id) {
  Room& r = room_for(room);
  r.local.insert(conn_id);
  return !r.view.live();
}

bool RoomTable::remove_local(const std::string& room, std::uint64_t conn_id) {
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return true;
  it->second.local.erase(conn_id);
  if (!it->second.local.empty()) return false;
  // With no member here the store stops telling this node about the room.
  drop(it);
  return true;
}

std::optional<std::uint64_t> RoomTable::epoch(const std::string& room) const {
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return std::nullopt;
  return it->second.epoch;
}

bool RoomTable::live(const std::string& room) const {
  auto it = rooms_.find(room);
  return it != rooms_.end() && it->second.view.live();
}

std::optional<std::uint64_t> RoomTable::hold(const std::string& room, Clock::time_point until) {
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return std::nullopt;
  Room& r = it->second;
  r.hold_until = r.answering == 0 ? until : std::max(r.hold_until, until);
  ++r.answering;
  holding_.insert(room);
  return r.epoch;
}

void RoomTable::extend(const std::string& room, std::uint64_t epoch, Clock::time_point until) {
  auto it = rooms_.find(room);
  if (it == rooms_.end() || it->second.epoch != epoch || it->second.answering == 0) return;
  it->second.hold_until = std::max(it->second.hold_until, until);
}

void RoomTable::answer_taken(const std::string& room, std::uint64_t epoch) {
  auto it = rooms_.find(room);
  if (it == rooms_.end() || it->second.epoch != epoch || it->second.answering == 0) return;
  if (--it->second.answering == 0) release(room, it->second);
}

void RoomTable::release_due(Clock::time_point now) {
  if (holding_.empty()) return;
  std::vector<std::string> due;
  for (const std::string& name : holding_) {
    auto it = rooms_.find(name);
    if (it == rooms_.end() || now >= it->second.hold_until) due.push_back(name);
  }
  for (const std::string& name : due) {
    auto it = rooms_.find(name);
    if (it == rooms_.end()) {
      holding_.erase(name);
    } else {
      release(name, it->second);
    }
  }
}

void RoomTable::release(const std::string& name, Room& room) {
  room.answering = 0;
  holding_.erase(name);
  std::vector<RoomDelivery> held = std::move(room.held);
  room.held.clear();
  room.held_bytes = 0;
  if (!held.empty()) sink_.deliver(name, std::move(held));
}

void RoomTable::pass(const std::string& name, Room& room, const std::vector<RoomNotice>& notices) {
  sink_.remote_count(name, room.view.remote_count());
  if (notices.empty()) return;
  std::vector<RoomDelivery> items;
  items.reserve(notices.size());
  for (const RoomNotice& n : notices) items.push_back(RoomDelivery{n, nullptr});
  if (room.answering > 0) {
    for (RoomDelivery& d : items) room.held.push_back(std::move(d));
    return;
  }
  sink_.deliver(name, std::move(items));
}

void RoomTable::snapshot(const std::string& room, std::uint64_t epoch, std::uint64_t version,
                         const std::vector<std::string>& keys, std::size_t members) {
  auto it = rooms_.find(room);
  if (it == rooms_.end() || it->second.epoch != epoch || it->second.view.live()) return;
  pass(room, it->second, it->second.view.apply_snapshot(version, keys, members));
}

void RoomTable::event(const MembershipEvent& event) {
  auto it = rooms_.find(event.room);
  if (it == rooms_.end() || it->second.local.empty()) return;
  pass(it->first, it->second, it->second.view.apply_event(event));
}

void RoomTable::frame(const std::string& room, std::shared_ptr<const std::string> frame) {
  auto it = rooms_.find(room);
  if (it == rooms_.end() || it->second.local.empty()) {
    sink_.frame_without_room(room, std::move(frame));
    return;
  }
  Room& r = it->second;
  if (r.answering > 0) {
    r.held_bytes += frame->size();
    r.held.push_back(RoomDelivery{RoomNotice{RoomNotice::Kind::kJoined, 0}, std::move(frame)});
    if (r.held_bytes > ROOM_HOLD_BYTES) release(it->first, r);
    return;
  }
  std::vector<RoomDelivery> items;
  items.push_back(RoomDelivery{RoomNotice{RoomNotice::Kind::kJoined, 0}, std::move(frame)});
  sink_.deliver(room, std::move(items));
}

std::vector<RoomTable::Kept> RoomTable::begin_resync() {
  std::vector<Kept> kept;
  for (auto it = rooms_.begin(); it != rooms_.end();) {
    Room& room = it->second;
    if (room.local.empty()) {
      sink_.remote_count(it->first, 0);
      holding_.erase(it->first);
      it = rooms_.erase(it);
      continue;
    }
    if (room.answering > 0) release(it->first, room);
    room.view.reset_for_resync();
    room.epoch = next_epoch_++;
    kept.push_back(Kept{it->first, room.epoch, {room.local.begin(), room.local.end()}});
    ++it;
  }
  return kept;
}

void RoomTable::expire_stale() {
  for (auto& [name, room] : rooms_) {
    std::vector<RoomNotice> notices = room.view.expire_stale();
    if (notices.empty()) continue;
    pass(name, room, notices);
  }
}

std::size_t RoomTable::reset_locals(const std::vector<std::pair<std::string, std::uint64_t>>& members) {
  for (auto& [name, room] : rooms_) room.local.clear();
  std::size_t count = 0;
  for (const auto& [name, conn_id] : members) {
    if (!is_cluster_room(name)) continue;
    if (room_for(name).local.insert(conn_id).second) ++count;
  }
  return count;
}

std::vector<std::string> RoomTable::nodes(const std::string& room) const {
  std::vector<std::string> out;
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return out;
  for (const auto& [node, keys] : it->second.view.nodes()) out.push_back(node);
  return out;
}

std::size_t RoomTable::local_count() const {
  std::size_t n = 0;
  for (const auto& [name, room] : rooms_) n += room.local.size();
  return n;
}

std::vector<std::string> RoomTable::names() const {
  std::vector<std::string> out;
  out.reserve(rooms_.size());
  for (const auto& [name, room] : rooms_) out.push_back(name);
  return out;
}

void RoomTable::clear() {
  rooms_.clear();
  holding_.clear();
}

}  // namespace pendra
