#include "relay/room_registry.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using pendra::Identity;
using pendra::OutMessage;
using pendra::RoomRegistry;
using pendra::SetIdentityStatus;

Identity identity_starting_with(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  Identity id{};
  id[0] = b0;
  id[1] = b1;
  id[2] = b2;
  id[3] = b3;
  id[31] = 0x5A;
  return id;
}

OutMessage text(const std::string& s) { return OutMessage{std::make_shared<const std::string>(s), false}; }

std::size_t queued(pendra::Outbox& box) {
  std::vector<OutMessage> items;
  EXPECT_TRUE(box.take_all(items));
  return items.size();
}

TEST(RoomRegistry, JoinCreatesRoomAndCountsMembers) {
  RoomRegistry registry;
  pendra::Outbox a, b, c;
  auto reg = registry.lock();
  EXPECT_EQ(reg.room_count(), 0u);
  EXPECT_EQ(reg.find_room("1234"), nullptr);

  pendra::JoinResult first = reg.join_room("1234", 1, a.sender());
  EXPECT_EQ(first.members_before, 0u);
  EXPECT_EQ(first.members_after, 1u);
  ASSERT_NE(first.room, nullptr);
  EXPECT_EQ(reg.find_room("1234"), first.room);

  pendra::JoinResult second = reg.join_room("1234", 2, b.sender());
  EXPECT_EQ(second.members_before, 1u);
  EXPECT_EQ(second.members_after, 2u);
  EXPECT_EQ(second.room, first.room);
  EXPECT_EQ(first.room->member_count(), 2u);

  // Another code is another room; codes are compared as texts.
  pendra::JoinResult other = reg.join_room("0042", 3, c.sender());
  EXPECT_EQ(other.members_before, 0u);
  EXPECT_EQ(other.members_after, 1u);
  EXPECT_NE(other.room, first.room);
  EXPECT_EQ(reg.room_count(), 2u);
  EXPECT_EQ(reg.find_room("42"), nullptr);
  EXPECT_EQ(reg.find_room("1234")->member_count(), 2u);
}

TEST(RoomRegistry, LastLeaveRemovesRoomAndFreesTheCode) {
  RoomRegistry registry;
  pendra::Outbox a, b;
  {
    auto reg = registry.lock();
    reg.join_room("1234", 1, a.sender());
    pendra::LeaveResult left = reg.leave_room("1234", 1);
    EXPECT_FALSE(left.no_room);
    EXPECT_TRUE(left.room_removed);
    EXPECT_EQ(left.remaining_count, 0u);
    EXPECT_TRUE(left.remaining.empty());
    EXPECT_EQ(reg.find_room("1234"), nullptr);
    EXPECT_EQ(reg.room_count(), 0u);
  }
  // A later join, under a new lock, finds an empty room again.
  auto reg = registry.lock();
  pendra::JoinResult again = reg.join_room("1234", 2, b.sender());
  EXPECT_EQ(again.members_before, 0u);
  EXPECT_EQ(again.members_after, 1u);
  EXPECT_EQ(again.room->member_list(), "[#2:身份未确认]");
}

TEST(RoomRegistry, LeaveByOneOfThreeHandsBackTheOthers) {
  RoomRegistry registry;
  pendra::Outbox a, b, c;
  auto reg = registry.lock();
  reg.join_room("1234", 1, a.sender());
  reg.join_room("1234", 2, b.sender());
  reg.join_room("1234", 3, c.sender());

  pendra::LeaveResult left = reg.leave_room("1234", 2);
  EXPECT_FALSE(left.no_room);
  EXPECT_FALSE(left.room_removed);
  EXPECT_EQ(left.remaining_count, 2u);
  ASSERT_EQ(left.remaining.size(), 2u);
  ASSERT_NE(reg.find_room("1234"), nullptr);
  EXPECT_EQ(reg.find_room("1234")->member_list(), "[#1:身份未确认 #3:身份未确认]");

  // The handles reach exactly the two members that remain.
  for (const auto& sender : left.remaining) EXPECT_TRUE(sender.push(text("peer_left")));
  EXPECT_EQ(queued(a), 1u);
  EXPECT_EQ(queued(b), 0u);
  EXPECT_EQ(queued(c), 1u);
}

TEST(RoomRegistry, LeaveOfUnknownRoomOrMemberChangesNothing) {
  RoomRegistry registry;
  pendra::Outbox a;
  auto reg = registry.lock();
  reg.join_room("1234", 1, a.sender());

  pendra::LeaveResult no_room = reg.leave_room("9999", 1);
  EXPECT_TRUE(no_room.no_room);
  EXPECT_FALSE(no_room.room_removed);
  EXPECT_TRUE(no_room.remaining.empty());
  EXPECT_EQ(reg.room_count(), 1u);
  EXPECT_EQ(reg.find_room("1234")->member_count(), 1u);

  // A connection that is not a member leaves nothing behind and removes
  // nobody; the room keeps its member.
  pendra::LeaveResult stranger = reg.leave_room("1234", 99);
  EXPECT_FALSE(stranger.no_room);
  EXPECT_FALSE(stranger.room_removed);
  EXPECT_EQ(stranger.remaining_count, 1u);
  EXPECT_EQ(reg.find_room("1234")->member_count(), 1u);
}

TEST(RoomRegistry, SetIdentityReportsChanges) {
  RoomRegistry registry;
  pendra::Outbox a, b;
  auto reg = registry.lock();
  reg.join_room("1234", 1, a.sender());
  reg.join_room("1234", 2, b.sender());
  const Identity first = identity_starting_with(0x3F, 0x00, 0xA1, 0x7C);
  const Identity second = identity_starting_with(0x00, 0x0F, 0xA0, 0xFF);

  // An all-zero identity is still new for a member without one.
  pendra::SetIdentityResult zero = reg.set_identity("1234", 2, Identity{});
  EXPECT_EQ(zero.status, SetIdentityStatus::Set);
  EXPECT_FALSE(zero.unchanged);

  pendra::SetIdentityResult set = reg.set_identity("1234", 1, first);
  EXPECT_EQ(set.status, SetIdentityStatus::Set);
  EXPECT_FALSE(set.unchanged);
  EXPECT_EQ(set.room, reg.find_room("1234"));

  pendra::SetIdentityResult same = reg.set_identity("1234", 1, first);
  EXPECT_EQ(same.status, SetIdentityStatus::Set);
  EXPECT_TRUE(same.unchanged);

  pendra::SetIdentityResult changed = reg.set_identity("1234", 1, second);
  EXPECT_EQ(changed.status, SetIdentityStatus::Set);
  EXPECT_FALSE(changed.unchanged);
  ASSERT_TRUE(reg.find_room("1234")->members.at(1).identity.has_value());
  EXPECT_EQ(*reg.find_room("1234")->members.at(1).identity, second);

  // A difference in the last byte counts as a change too.
  Identity tail = second;
  tail[31] ^= 1;
  EXPECT_FALSE(reg.set_identity("1234", 1, tail).unchanged);

  pendra::SetIdentityResult no_member = reg.set_identity("1234", 7, first);
  EXPECT_EQ(no_member.status, SetIdentityStatus::NoMember);
  EXPECT_EQ(no_member.room, reg.find_room("1234"));
  EXPECT_EQ(reg.find_room("1234")->member_count(), 2u);

  pendra::SetIdentityResult no_room = reg.set_identity("9999", 1, first);
  EXPECT_EQ(no_room.status, SetIdentityStatus::NoRoom);
  EXPECT_EQ(no_room.room, nullptr);
  EXPECT_EQ(reg.room_count(), 1u);
}

TEST(RoomRegistry, MemberListShowsTheLatestIdentity) {
  RoomRegistry registry;
  pendra::Outbox a, b;
  auto reg = registry.lock();
  reg.join_room("1234", 10, a.sender());
  pendra::Room* room = reg.join_room("1234", 2, b.sender()).room;
  EXPECT_EQ(room->member_list(), "[#2:身份未确认 #10:身份未确认]");

  reg.set_identity("1234", 10, identity_starting_with(0x3F, 0x00, 0xA1, 0x7C));
  EXPECT_EQ(room->member_list(), "[#2:身份未确认 #10:3f00a17c\u2026]");

  reg.set_identity("1234", 10, identity_starting_with(0x00, 0x0F, 0xA0, 0xFF));
  EXPECT_EQ(room->member_list(), "[#2:身份未确认 #10:000fa0ff\u2026]");
}

TEST(RoomRegistry, JoinAgainReplacesTheMember) {
  RoomRegistry registry;
  pendra::Outbox a, b;
  auto reg = registry.lock();
  reg.join_room("1234", 1, a.sender());
  reg.set_identity("1234", 1, identity_starting_with(1, 2, 3, 4));
  pendra::JoinResult again = reg.join_room("1234", 1, b.sender());
  EXPECT_EQ(again.members_before, 1u);
  EXPECT_EQ(again.members_after, 1u);
  EXPECT_FALSE(again.room->members.at(1).identity.has_value());
  // The member now holds the new handle.
  EXPECT_TRUE(again.room->members.at(1).outbox.push(text("x")));
  EXPECT_EQ(queued(a), 0u);
  EXPECT_EQ(queued(b), 1u);
}

TEST(RoomRegistry, ConcurrentJoinsAndLeavesLoseNoMember) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  RoomRegistry registry;
  pendra::Outbox box;  // all members share one outbox; only the table matters here

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&registry, &box, t] {
      const std::string own = "000" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        const std::uint64_t id = static_cast<std::uint64_t>(t) * 100000 + static_cast<std::uint64_t>(i);
        {
          auto reg = registry.lock();
          reg.join_room(own, id, box.sender());
          reg.join_room("7777", id, box.sender());  // one room every thread shares
        }
        if (i % 2 == 1) {
          auto reg = registry.lock();
          reg.leave_room(own, id);
          reg.leave_room("7777", id - 1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  auto reg = registry.lock();
  EXPECT_EQ(reg.room_count(), static_cast<std::size_t>(kThreads) + 1);
  for (int t = 0; t < kThreads; ++t) {
    pendra::Room* room = reg.find_room("000" + std::to_string(t));
    ASSERT_NE(room, nullptr);
    ASSERT_EQ(room->member_count(), static_cast<std::size_t>(kPerThread / 2));
    for (int i = 0; i < kPerThread; i += 2) {
      EXPECT_EQ(room->members.count(static_cast<std::uint64_t>(t) * 100000 + static_cast<std::uint64_t>(i)), 1u);
    }
  }
  pendra::Room* shared = reg.find_room("7777");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->member_count(), static_cast<std::size_t>(kThreads * kPerThread / 2));
}

}  // namespace
