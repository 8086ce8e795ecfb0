/*
 * Keeps rooms in a table by code, each holding its members' sending handles and identities under
 * their connection ids. The first join creates a room and the leave that empties it erases it, so
 * a Room pointer from a join or lookup must not be used after that leave. An identity can be set
 * only once its connection has joined.
 */
#include "relay/room_registry.h"

#include "base/metrics.h"
#include "relay/display.h"

namespace pendra {

std::string Room::member_list() const {
  std::vector<MemberView> views;
  views.reserve(members.size());
  for (const auto& [id, member] : members) views.push_back({id, &member.identity});
  return pendra::member_list(views);
}

Room* RoomRegistry::Guard::find_room(std::string_view code) {
  auto it = table_->find(code);
  return it == table_->end() ? nullptr : &it->second;
}

JoinResult RoomRegistry::Guard::join_room(std::string_view code, std::uint64_t conn_id, OutboxSender sender) {
  auto it = table_->find(code);
  if (it == table_->end()) {
    it = table_->emplace(std::string(code), Room{}).first;
    metrics::add(metrics::Counter::rooms_created);
  }
  Room& room = it->second;
  std::size_t before = room.members.size();
  // Joining again under the same id replaces the handle and clears the identity; the counts
  // returned are then equal, say 2 and 2 instead of 2 and 3.
  room.members.insert_or_assign(conn_id, Member{std::move(sender), std::nullopt});
  if (room.members.size() > before) metrics::add(metrics::Counter::devices_joined);
  return JoinResult{before, room.members.size(), &room};
}

SetIdentityResult RoomRegistry::Guard::set_identity(std::string_view code, std::uint64_t conn_id,
                                                    const Identity& identity) {
  Room* room = find_room(code);
  if (!room) return {SetIdentityStatus::NoRoom};
  auto it = room->members.find(conn_id);
  if (it == room->members.end()) return {SetIdentityStatus::NoMember, false, room};
  // Compared before the assignment, which would make the two equal every time.
  bool unchanged = it->second.identity && *it->second.identity == identity;
  it->second.identity = identity;
  return {SetIdentityStatus::Set, unchanged, room};
}

LeaveResult RoomRegistry::Guard::leave_room(std::string_view code, std::uint64_t conn_id) {
  LeaveResult result;
  auto it = table_->find(code);
  if (it == table_->end()) {
    result.no_room = true;
    return result;
  }
  Room& room = it->second;
  // An id that is not a member counts no departure, but the remaining handles are still returned.
  if (room.members.erase(conn_id) > 0) metrics::add(metrics::Counter::devices_left);
  result.remaining.reserve(room.members.size());
  for (const auto& [id, member] : room.members) result.remaining.push_back(member.outbox);
  result.remaining_count = room.members.size();
  // Erasing destroys the room, so its handles and count are copied out first.
  if (room.members.empty()) {
    table_->erase(it);
    metrics::add(metrics::Counter::rooms_removed);
    result.room_removed = true;
  }
  return result;
}

}  // namespace pendra
