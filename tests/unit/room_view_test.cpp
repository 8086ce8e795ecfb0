#include "cluster/room_view.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace pendra;
using Kind = RoomNotice::Kind;

const std::string SELF = "1111111111111111";
const std::string B = "bbbbbbbbbbbbbbbb";
const std::string C = "cccccccccccccccc";

std::string key(const std::string& node, int conn) { return node + ":" + std::to_string(conn); }

MembershipEvent joined(std::uint64_t version, std::uint64_t after, std::vector<std::string> keys) {
  return MembershipEvent{B, "4821", version, after, std::move(keys), {}};
}
MembershipEvent left(std::uint64_t version, std::uint64_t after, std::vector<std::string> keys) {
  return MembershipEvent{B, "4821", version, after, {}, std::move(keys)};
}

RoomNotice joined_notice(std::size_t after) { return {Kind::kJoined, after}; }
RoomNotice left_notice(std::size_t count) { return {Kind::kLeft, count}; }
RoomNotice known_notice(std::size_t after) { return {Kind::kKnown, after}; }

std::vector<std::string> node_names(const RoomView& v) {
  std::vector<std::string> out;
  for (const auto& [node, count] : v.nodes()) out.push_back(node);
  return out;
}

// The join's snapshot and the events around it, in the orders they can
// arrive: events published before the snapshot was taken are in it already;
// those after it are applied once, in order, whether they arrived before or
// after the snapshot's reply.
TEST(RoomView, SnapshotAndEarlyEvents) {
  RoomView v(SELF);
  EXPECT_FALSE(v.live());
  // Read before the join's reply: version 5 is older than the snapshot,
  // 7 and 8 newer.
  EXPECT_TRUE(v.apply_event(joined(5, 2, {key(B, 1)})).empty());
  EXPECT_TRUE(v.apply_event(joined(7, 4, {key(C, 1)})).empty());
  EXPECT_TRUE(v.apply_event(left(8, 3, {key(B, 1)})).empty());
  EXPECT_EQ(v.remote_count(), 0u);

  // Snapshot at 6: B:1 and this node's own member. B:1 was counted by the
  // join itself (kKnown: news only to a member that joined while the link
  // was down).
  std::vector<RoomNotice> n = v.apply_snapshot(6, {key(B, 1), key(SELF, 3)}, 2);
  EXPECT_TRUE(v.live());
  EXPECT_EQ(v.version(), 8u);
  EXPECT_EQ(n, (std::vector<RoomNotice>{known_notice(2), joined_notice(4), left_notice(1)}));
  EXPECT_EQ(v.remote_count(), 1u);  // C:1
  EXPECT_EQ(node_names(v), std::vector<std::string>{C});

  // Live: a stale or repeated event changes nothing.
  EXPECT_TRUE(v.apply_event(joined(8, 3, {key(B, 9)})).empty());
  EXPECT_TRUE(v.apply_event(joined(3, 3, {key(B, 9)})).empty());
  EXPECT_EQ(v.remote_count(), 1u);
  // A second snapshot (another local join) is ignored once live.
  EXPECT_TRUE(v.apply_snapshot(20, {key(B, 7)}, 1).empty());
  EXPECT_EQ(v.version(), 8u);
}

TEST(RoomView, LiveEventsGiveOneNoticePerDevice) {
  RoomView v(SELF);
  v.apply_snapshot(1, {key(SELF, 1)}, 1);
  EXPECT_EQ(v.remote_count(), 0u);
  EXPECT_TRUE(v.nodes().empty());

  // A node's resync adds two devices in one event: two joins, counted up.
  EXPECT_EQ(v.apply_event(joined(2, 3, {key(B, 1), key(B, 2)})),
            (std::vector<RoomNotice>{joined_notice(2), joined_notice(3)}));
  EXPECT_EQ(v.apply_event(joined(3, 4, {key(C, 1)})), (std::vector<RoomNotice>{joined_notice(4)}));
  EXPECT_EQ(v.remote_count(), 3u);
  EXPECT_EQ(node_names(v), (std::vector<std::string>{B, C}));

  // This node's own changes are not news to it.
  EXPECT_TRUE(v.apply_event(joined(4, 5, {key(SELF, 2)})).empty());
  EXPECT_TRUE(v.apply_event(left(5, 4, {key(SELF, 2)})).empty());
  EXPECT_EQ(v.version(), 5u);

  // A dead node's cleanup: one notice for all its devices; unknown keys
  // are not counted.
  EXPECT_EQ(v.apply_event(left(6, 2, {key(B, 1), key(B, 2), key(B, 77)})), (std::vector<RoomNotice>{left_notice(2)}));
  EXPECT_EQ(node_names(v), std::vector<std::string>{C});
  EXPECT_EQ(v.remote_count(), 1u);
}

// After the store came back (possibly empty), devices known before are not
// announced again when their nodes register them again (kKnown: news only
// to members that joined while the link was down); new ones are; the ones
// never seen again leave when the grace period ends.
TEST(RoomView, ResyncKeepsKnownDevicesQuiet) {
  RoomView v(SELF);
  v.apply_snapshot(10, {key(SELF, 1), key(B, 1), key(B, 2), key(C, 1)}, 4);
  ASSERT_EQ(v.remote_count(), 3u);

  v.reset_for_resync();
  EXPECT_FALSE(v.live());
  EXPECT_EQ(v.remote_count(), 3u);  // still counted (and still sent frames)
  EXPECT_EQ(node_names(v), (std::vector<std::string>{B, C}));

  // The store restarted: versions begin again. B registered B:1 and a new
  // B:3 before this node's snapshot; C registers C:1 after it.
  std::vector<RoomNotice> n = v.apply_snapshot(2, {key(B, 1), key(B, 3), key(SELF, 1)}, 3);
  EXPECT_EQ(n, (std::vector<RoomNotice>{known_notice(2), joined_notice(3)}));
  EXPECT_EQ(v.remote_count(), 4u);  // B:1 B:3, and B:2 C:1 stale
  EXPECT_EQ(v.apply_event(MembershipEvent{C, "4821", 3, 4, {key(C, 1)}, {}}),
            (std::vector<RoomNotice>{known_notice(4)}));
  // B:2 left for real meanwhile: it is counted as leaving now.
  EXPECT_EQ(v.apply_event(left(4, 3, {key(B, 2)})), (std::vector<RoomNotice>{left_notice(1)}));
  EXPECT_TRUE(v.expire_stale().empty());

  // Again, and this time C never comes back.
  v.reset_for_resync();
  EXPECT_EQ(v.apply_snapshot(1, {key(B, 1), key(B, 3)}, 2), (std::vector<RoomNotice>{known_notice(1), known_notice(2)}));
  EXPECT_EQ(v.remote_count(), 3u);
  EXPECT_EQ(v.expire_stale(), (std::vector<RoomNotice>{left_notice(1)}));
  EXPECT_EQ(v.remote_count(), 2u);
  EXPECT_EQ(node_names(v), std::vector<std::string>{B});
}

// A resync before the first snapshot ever arrived (the link dropped during
// the first join): every device found is new to the local members.
TEST(RoomView, ResyncOfAFreshViewAnnouncesEveryone) {
  RoomView v(SELF);
  v.apply_event(joined(3, 2, {key(B, 1)}));  // kept, then forgotten by the reset
  v.reset_for_resync();
  EXPECT_EQ(v.apply_snapshot(1, {key(B, 1), key(C, 4), key(SELF, 1)}, 3),
            (std::vector<RoomNotice>{joined_notice(2), joined_notice(3)}));
  EXPECT_EQ(v.remote_count(), 2u);
}

}  // namespace
