#include "cluster/room_table.h"

#include <algorithm>
#include <utility>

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
  sink_.remote_count(it->first, 0, FRAME_VERSION_UNKNOWN);
  holding_.erase(it->first);
  std::deque<Room::Held> held = std::move(it->second.held);
  rooms_.erase(it);
  for (Room::Held& h : held) {
    if (h.post) h.post();  // answered exactly once, even for a room gone
  }
}

bool RoomTable::add_local(const std::string& room, std::uint64_t conn_id) {
  Room& r = room_for(room);
  r.local.insert(conn_id);
  return !r.view.live();
}

bool RoomTable::remove_local(const std::string& room, std::uint64_t conn_id) {
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return true;
  Room& r = it->second;
  r.local.erase(conn_id);
  r.alone.erase(conn_id);
  std::erase(r.catching_up, conn_id);
  if (std::erase_if(r.joined_at, [&](const auto& j) { return j.first == conn_id; }) > 0) {
    r.newest = 0;
    for (const auto& [id, version] : r.joined_at) r.newest = std::max(r.newest, version);
  }
  if (!it->second.local.empty()) return false;
  // With no member here the store stops telling this node about the room.
  drop(it);
  return true;
}

void RoomTable::leave_here(const std::string& room, std::uint64_t conn_id, bool await_event) {
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return;
  Room& r = it->second;
  if (await_event && r.view.live()) {
    r.view.owe_leave(member_key(self_, conn_id), conn_id);
    return;
  }
  pass(room, r, {RoomNotice{RoomNotice::Kind::kLeftHere, conn_id}});
}

void RoomTable::leave_settled(const std::string& room, std::uint64_t conn_id) {
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return;
  pass(room, it->second, it->second.view.settle_leave(member_key(self_, conn_id)));
}

void RoomTable::answered_alone(const std::string& room, std::uint64_t conn_id) {
  if (auto it = rooms_.find(room); it != rooms_.end()) it->second.alone.insert(conn_id);
}

void RoomTable::settle_leaves() {
  for (auto& [name, room] : rooms_) {
    std::vector<RoomNotice> owed = room.view.settle_leaves();
    if (!owed.empty()) pass(name, room, owed);
  }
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
  r.hold_until = r.holding() ? std::max(r.hold_until, until) : until;
  ++r.awaiting;
  holding_.insert(room);
  return r.epoch;
}

void RoomTable::answered(const std::string& room, std::uint64_t epoch, std::uint64_t conn_id, std::uint64_t version,
                         Clock::time_point until, std::function<void()> post) {
  auto it = rooms_.find(room);
  if (it == rooms_.end() || it->second.epoch != epoch) {
    post();
    return;
  }
  Room& r = it->second;
  // Recorded before the answer can reach the relay: every frame passed on
  // from now is addressed with it.
  if (version != UNKNOWN_VERSION) {
    r.joined_at.emplace_back(conn_id, version);
    r.newest = std::max(r.newest, version);
  }
  if (r.awaiting > 0) --r.awaiting;
  r.hold_until = std::max(r.hold_until, until);
  holding_.insert(room);
  // Before the first thing Redis ordered at or after this join (frames
  // carry the version the room had reached when they came).
  auto pos = std::find_if(r.held.begin(), r.held.end(), [&](const Room::Held& h) { return h.version >= version; });
  r.held.insert(pos, Room::Held{version, RoomDelivery{}, std::move(post)});
  pump(room, r);
}

void RoomTable::answer_taken(const std::string& room, std::uint64_t epoch) {
  auto it = rooms_.find(room);
  if (it == rooms_.end() || it->second.epoch != epoch || !it->second.in_flight) return;
  it->second.in_flight = false;
  pump(room, it->second);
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
      pump(name, it->second, true);
    }
  }
}

void RoomTable::pump(const std::string& name, Room& room, bool force) {
  if (force) {
    room.awaiting = 0;
    room.in_flight = false;
  }
  std::vector<RoomDelivery> batch;
  auto flush = [&] {
    if (!batch.empty()) sink_.deliver(name, std::exchange(batch, {}));
  };
  // A join reply still awaited may belong before anything held: all waits.
  while (!room.held.empty() && !room.in_flight && room.awaiting == 0) {
    Room::Held& front = room.held.front();
    if (front.post) {
      // The join's reply can come before the events Redis ordered ahead of
      // it (they come on the subscriber connection): its answer waits until
      // the view has reached it, which the join's own event, echoed to this
      // node, marks.
      if (!force && front.version != UNKNOWN_VERSION && room.view.live() && room.view.version() < front.version) {
        break;
      }
      flush();
      std::function<void()> post = std::move(front.post);
      room.held.pop_front();
      room.in_flight = !force;
      post();
      continue;
    }
    if (front.delivery.frame) {
      room.held_bytes -= front.delivery.frame->size();
      address(room, front.delivery);
    }
    batch.push_back(std::move(front.delivery));
    room.held.pop_front();
  }
  flush();
  if (room.held.empty()) room.held_bytes = 0;
  if (!room.holding()) holding_.erase(name);
}

void RoomTable::address(const Room& room, RoomDelivery& d) {
  if (d.after >= room.newest) return;  // after every join here: for everyone
  std::vector<std::uint64_t> later;
  for (const auto& [conn_id, version] : room.joined_at) {
    if (version > d.after) later.push_back(conn_id);
  }
  d.to = std::make_shared<const ClusterRecipients>(ClusterRecipients{false, std::move(later)});
}

void RoomTable::keep(const std::string& name, Room& room, RoomDelivery d) {
  if (d.frame) room.held_bytes += d.frame->size();
  // Until the first snapshot, whatever comes came after this node's first
  // join (it was not told anything of the room before): after its answer.
  const std::uint64_t version = room.view.live() ? room.view.version() : UNKNOWN_VERSION - 1;
  // Before an answer that waits for a later version: Redis ran this first.
  auto pos = std::find_if(room.held.begin(), room.held.end(), [&](const Room::Held& h) {
    return h.post && h.version != UNKNOWN_VERSION && h.version > version;
  });
  room.held.insert(pos, Room::Held{version, std::move(d), nullptr});
  if (room.held_bytes > ROOM_HOLD_BYTES) pump(name, room, true);
}

void RoomTable::pass(const std::string& name, Room& room, const std::vector<RoomNotice>& notices) {
  std::vector<RoomDelivery> items;
  items.reserve(notices.size());
  std::shared_ptr<const ClusterRecipients> catching_up;
  for (const RoomNotice& n : notices) {
    if (n.kind != RoomNotice::Kind::kKnown) {
      items.push_back(RoomDelivery{n, nullptr, nullptr});
      continue;
    }
    if (room.catching_up.empty()) continue;  // everyone here knows it
    if (!catching_up) catching_up = std::make_shared<const ClusterRecipients>(ClusterRecipients{true, room.catching_up});
    items.push_back(RoomDelivery{RoomNotice{RoomNotice::Kind::kJoined, n.value}, nullptr, catching_up});
  }
  pass(name, room, std::move(items));
}

void RoomTable::pass(const std::string& name, Room& room, std::vector<RoomDelivery> items) {
  sink_.remote_count(name, room.view.remote_count(),
                     room.view.live() ? room.view.version() : FRAME_VERSION_UNKNOWN);
  if (room.holding()) {
    for (RoomDelivery& d : items) keep(name, room, std::move(d));
    // The view moved on (an event, even one with no notice here): an answer
    // waiting for it may go now.
    pump(name, room);
    return;
  }
  if (items.empty()) return;
  sink_.deliver(name, std::move(items));
}

void RoomTable::snapshot(const std::string& room, std::uint64_t epoch, std::uint64_t version,
                         const std::vector<std::string>& keys, std::size_t members) {
  auto it = rooms_.find(room);
  if (it == rooms_.end() || it->second.epoch != epoch || it->second.view.live()) return;
  Room& r = it->second;
  const bool resync = r.view.resyncing();
  r.catching_up.insert(r.catching_up.end(), r.alone.begin(), r.alone.end());
  r.alone.clear();
  pass(room, r, r.view.apply_snapshot(version, keys, members));
  // A fresh view's snapshot is the whole room: nothing more to catch up on.
  if (!resync) r.catching_up.clear();
}

void RoomTable::event(const MembershipEvent& event) {
  auto it = rooms_.find(event.room);
  if (it == rooms_.end() || it->second.local.empty()) return;
  it->second.heard = std::max(it->second.heard, event.version);
  pass(it->first, it->second, it->second.view.apply_event(event));
}

void RoomTable::frame(const std::string& room, std::shared_ptr<const std::string> frame, std::uint64_t after) {
  auto it = rooms_.find(room);
  if (it == rooms_.end() || it->second.local.empty()) {
    sink_.frame_without_room(room, std::move(frame));
    return;
  }
  Room& r = it->second;
  RoomDelivery d{RoomNotice{RoomNotice::Kind::kJoined, 0}, std::move(frame), nullptr, std::min(after, r.heard)};
  // Addressed when it leaves the hold: a join answered meanwhile may have
  // come after it.
  if (r.holding()) {
    keep(it->first, r, std::move(d));
    return;
  }
  address(r, d);
  std::vector<RoomDelivery> items;
  items.push_back(std::move(d));
  sink_.deliver(room, std::move(items));
}

std::uint64_t RoomTable::heard(const std::string& room) const {
  auto it = rooms_.find(room);
  return it == rooms_.end() ? 0 : it->second.heard;
}

std::vector<RoomTable::Kept> RoomTable::begin_resync() {
  std::vector<Kept> kept;
  for (auto it = rooms_.begin(); it != rooms_.end();) {
    Room& room = it->second;
    if (room.local.empty()) {
      pump(it->first, room, true);
      sink_.remote_count(it->first, 0, FRAME_VERSION_UNKNOWN);
      holding_.erase(it->first);
      it = rooms_.erase(it);
      continue;
    }
    std::vector<RoomNotice> owed = room.view.settle_leaves();
    if (!owed.empty()) pass(it->first, room, owed);
    if (room.holding()) pump(it->first, room, true);
    room.view.reset_for_resync();
    // Versions start again from what the new snapshot says (Redis may have
    // restarted empty): the members here now get every frame from now on.
    room.heard = 0;
    room.joined_at.clear();
    room.newest = 0;
    room.epoch = next_epoch_++;
    kept.push_back(Kept{it->first, room.epoch, {room.local.begin(), room.local.end()}});
    ++it;
  }
  return kept;
}

void RoomTable::expire_stale() {
  for (auto& [name, room] : rooms_) {
    std::vector<RoomNotice> notices = room.view.expire_stale();
    std::vector<std::uint64_t> alone = std::exchange(room.catching_up, {});
    if (notices.empty()) continue;
    // Not to the members answered alone: they never heard of these.
    auto to = alone.empty() ? nullptr : std::make_shared<const ClusterRecipients>(ClusterRecipients{false, std::move(alone)});
    std::vector<RoomDelivery> items;
    for (const RoomNotice& n : notices) items.push_back(RoomDelivery{n, nullptr, to});
    pass(name, room, std::move(items));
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

const std::map<std::string, std::size_t, std::less<>>* RoomTable::holders(const std::string& room) const {
  auto it = rooms_.find(room);
  return it == rooms_.end() ? nullptr : &it->second.view.nodes();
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
  // Answers still held run (their joins are answered exactly once).
  for (auto& [name, room] : rooms_) {
    for (Room::Held& h : room.held) {
      if (h.post) h.post();
    }
  }
  rooms_.clear();
  holding_.clear();
}

}  // namespace pendra
