#pragma once
// The only state the connections share: which connection is in which room,
// with each member's outbox handle and announced identity.
//
// One mutex, the registry lock, guards the whole table. The table is reached
// only through the guard that lock() returns, so table work outside the lock
// does not compile. Hold the guard for short stretches that never suspend:
// table work, pushes onto outboxes (which never wait), building log texts and
// writing log lines. Never hold it across socket I/O or a co_await.
//
// Lock order: the registry lock first, then the event log's stream lock (and
// the outboxes' own short mutexes). The log never takes the registry lock.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/cluster_link.h"
#include "relay/identity.h"
#include "relay/outbox.h"

namespace pendra {

struct Member {
  OutboxSender outbox;
  std::optional<Identity> identity;  // absent until a valid announce
};

// The members of one room, keyed by conn_id, in no particular order. A flat
// array rather than a hash table: a room holds a few devices, so a linear
// search costs less than hashing, and an idle pair of devices costs one
// small array instead of a bucket array and one node per member (about 80
// bytes less per device). Whatever shows an order (the log's lists) sorts.
// Erasing moves the last member into the gap, so iterators and references
// are valid only until the next insertion or erasure.
class MemberTable {
 public:
  using value_type = std::pair<std::uint64_t, Member>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  iterator find(std::uint64_t id) {
    return std::find_if(items_.begin(), items_.end(), [id](const value_type& v) { return v.first == id; });
  }
  const_iterator find(std::uint64_t id) const {
    return std::find_if(items_.begin(), items_.end(), [id](const value_type& v) { return v.first == id; });
  }
  std::size_t count(std::uint64_t id) const { return find(id) == end() ? 0 : 1; }
  // The member `id`; it must be there.
  Member& at(std::uint64_t id) { return find(id)->second; }
  const Member& at(std::uint64_t id) const { return find(id)->second; }

  // Adds the member unless `id` is there already.
  std::pair<iterator, bool> emplace(std::uint64_t id, Member member) {
    if (auto it = find(id); it != end()) return {it, false};
    items_.emplace_back(id, std::move(member));
    return {items_.end() - 1, true};
  }
  void insert_or_assign(std::uint64_t id, Member member) {
    if (auto it = find(id); it != end()) {
      it->second = std::move(member);
    } else {
      items_.emplace_back(id, std::move(member));
    }
  }
  std::size_t erase(std::uint64_t id) {
    auto it = find(id);
    if (it == end()) return 0;
    if (it != items_.end() - 1) *it = std::move(items_.back());
    items_.pop_back();
    return 1;
  }

 private:
  std::vector<value_type> items_;
};

// The members of one room; no order, creator or role kept. A Room reached
// through the guard is valid only while the lock is held.
struct Room {
  MemberTable members;

  std::size_t member_count() const { return members.size(); }
  // The member list for the log: "[#2:身份未确认 #10:3f00a17c…]".
  std::string member_list() const;
};

struct JoinResult {
  std::size_t members_before;
  std::size_t members_after;
  Room* room;
};

enum class SetIdentityStatus { NoRoom, NoMember, Set };
struct SetIdentityResult {
  SetIdentityStatus status;
  bool unchanged = false;  // meaningful for Set
  Room* room = nullptr;    // null for NoRoom
};

struct LeaveResult {
  bool no_room = false;
  std::vector<OutboxSender> remaining;  // handles of the members that remain
  std::size_t remaining_count = 0;
  bool room_removed = false;
};

class RoomRegistry {
 private:
  struct CodeHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Table = std::unordered_map<std::string, Room, CodeHash, std::equal_to<>>;

 public:
  // Exclusive access to the table for as long as it lives.
  class Guard {
   public:
    Room* find_room(std::string_view code);

    // Adds (or replaces) the member conn_id in the room `code`, creating the
    // room if needed.
    JoinResult join_room(std::string_view code, std::uint64_t conn_id, OutboxSender sender);

    SetIdentityResult set_identity(std::string_view code, std::uint64_t conn_id, const Identity& identity);

    // Removes the member; removes the room with its last member.
    LeaveResult leave_room(std::string_view code, std::uint64_t conn_id);

    std::size_t room_count() const { return table_->size(); }

    // Calls f(room code, conn_id) for every member of every room.
    template <class F>
    void for_each_member(F&& f) const {
      for (const auto& [code, room] : *table_) {
        for (const auto& [id, member] : room.members) f(code, id);
      }
    }

   private:
    friend class RoomRegistry;
    Guard(std::mutex& m, Table& t) : lock_(m), table_(&t) {}
    std::unique_lock<std::mutex> lock_;
    Table* table_;
  };

  // Waits for the registry lock and returns the guard that holds it.
  Guard lock() { return Guard(mutex_, rooms_); }

  // The link to the other nodes of a cluster, or null on a single node. Set
  // once at start-up, before any connection; the link outlives every
  // connection.
  void set_cluster(ClusterLink* link) { cluster_ = link; }
  ClusterLink* cluster() const { return cluster_; }

 private:
  ClusterLink* cluster_ = nullptr;
  std::mutex mutex_;
  Table rooms_;
};

}  // namespace pendra
