#include "cluster/room_table.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace pendra;
using namespace std::chrono_literals;
using Clock = RoomTable::Clock;

const std::string SELF = "1111111111111111";
const std::string B = "bbbbbbbbbbbbbbbb";
const std::string ROOM = "4821";

std::string key(const std::string& node, int conn) { return node + ":" + std::to_string(conn); }

MembershipEvent b_joined(std::uint64_t version, std::uint64_t after, int conn) {
  return MembershipEvent{B, ROOM, version, after, {key(B, conn)}, {}};
}
MembershipEvent b_left(std::uint64_t version, std::uint64_t after, int conn) {
  return MembershipEvent{B, ROOM, version, after, {}, {key(B, conn)}};
}

// Records what the table passes on, as one line each: "count N",
// "joined N", "left N", "here-left CONN", "frame BYTES", "orphan ROOM"; a
// notice or frame for some members only ends with "only IDS" or
// "except IDS".
class Recorder : public RoomSink {
 public:
  void remote_count(const std::string&, std::size_t n, std::uint64_t) override {
    out.push_back("count " + std::to_string(n));
  }
  void deliver(const std::string&, std::vector<RoomDelivery> items) override {
    for (const RoomDelivery& d : items) {
      std::string line;
      if (d.frame) {
        line = "frame " + *d.frame;
      } else {
        const char* kind = d.notice.kind == RoomNotice::Kind::kJoined ? "joined "
                           : d.notice.kind == RoomNotice::Kind::kLeft ? "left "
                                                                      : "here-left ";
        line = kind + std::to_string(d.notice.value);
      }
      if (d.to) {
        line += d.to->only ? " only" : " except";
        for (std::uint64_t id : d.to->listed) line += " " + std::to_string(id);
      }
      out.push_back(line);
    }
  }
  void frame_without_room(const std::string& room, std::shared_ptr<const std::string>) override {
    out.push_back("orphan " + room);
  }

  // What was passed on since the last call, without the count updates.
  std::vector<std::string> take() {
    std::vector<std::string> kept;
    for (std::string& s : out) {
      if (!s.starts_with("count ")) kept.push_back(std::move(s));
    }
    out.clear();
    return kept;
  }
  std::vector<std::string> out;
};

std::shared_ptr<const std::string> frame(const std::string& s) { return std::make_shared<const std::string>(s); }

using Lines = std::vector<std::string>;

// A room with this node's member 1 and B's member 1, live at version 1.
struct LiveRoom : ::testing::Test {
  void SetUp() override {
    table.add_local(ROOM, 1);
    table.snapshot(ROOM, *table.epoch(ROOM), 1, {key(SELF, 1), key(B, 1)}, 2);
    sink.take();
  }
  Recorder sink;
  RoomTable table{SELF, sink};
  Clock::time_point t0 = Clock::now();
  Clock::time_point until = t0 + ROOM_HOLD_TIME;
};

// The answer's place in the room's order: Redis ran this node's join at
// version 2 (its own event, echoed, comes on the channel like the others),
// between frame a (at 1) and b's join at 3. Frame a goes to the members
// already there, then the answer; what came after waits until the relay
// took the answer in, and reaches the joiner too.
TEST_F(LiveRoom, AnAnswerTakesItsPlaceInTheRoomsOrder) {
  std::optional<std::uint64_t> epoch = table.hold(ROOM, until);
  ASSERT_TRUE(epoch);
  table.frame(ROOM, frame("a"));
  table.event(MembershipEvent{SELF, ROOM, 2, 3, {key(SELF, 2)}, {}});
  table.event(b_joined(3, 4, 2));
  table.frame(ROOM, frame("b"));
  EXPECT_EQ(sink.take(), Lines{});  // the join's reply is not in: its place is not known
  table.answered(ROOM, *epoch, 2, 2, until, [&] { sink.out.push_back("answer"); });
  EXPECT_EQ(sink.take(), (Lines{"frame a except 2", "answer"}));
  table.answer_taken(ROOM, *epoch);
  EXPECT_EQ(sink.take(), (Lines{"joined 4", "frame b"}));
  table.frame(ROOM, frame("c"));
  EXPECT_EQ(sink.take(), Lines{"frame c"});
}

// Two joins on this node into one room: answered one after the other in
// Redis's order, whatever order their replies come in, each once the one
// before was taken in. b's join, between them on Redis, is passed on once
// the first is in the room (it hears of it) and before the second's answer
// (whose count includes it).
TEST_F(LiveRoom, TwoJoinsHereAreAnsweredInRedisOrder) {
  std::uint64_t e1 = *table.hold(ROOM, until);
  std::uint64_t e2 = *table.hold(ROOM, until);
  table.event(MembershipEvent{SELF, ROOM, 2, 3, {key(SELF, 2)}, {}});
  table.event(b_joined(3, 4, 2));
  table.event(MembershipEvent{SELF, ROOM, 4, 5, {key(SELF, 3)}, {}});
  table.answered(ROOM, e2, 3, 4, until, [&] { sink.out.push_back("answer second"); });
  EXPECT_EQ(sink.take(), Lines{});  // the first's reply is not in yet
  table.answered(ROOM, e1, 2, 2, until, [&] { sink.out.push_back("answer first"); });
  EXPECT_EQ(sink.take(), Lines{"answer first"});
  table.answer_taken(ROOM, e1);
  EXPECT_EQ(sink.take(), (Lines{"joined 4", "answer second"}));
  table.answer_taken(ROOM, e2);
  EXPECT_EQ(sink.take(), Lines{});
  table.event(b_left(5, 4, 2));
  EXPECT_EQ(sink.take(), Lines{"left 1"});
}

// A relay that never takes the answer in (its connection went) does not
// keep the room's events for ever, nor without a bound on frame bytes.
TEST_F(LiveRoom, HoldEndsAfterItsTimeOrItsBytes) {
  std::uint64_t e = *table.hold(ROOM, until);
  table.event(b_joined(3, 3, 2));
  table.release_due(until - 1ms);
  EXPECT_EQ(sink.take(), Lines{});
  table.answered(ROOM, e, 2, 2, until, [&] { sink.out.push_back("answer"); });
  EXPECT_EQ(sink.take(), Lines{"answer"});
  table.release_due(until);
  EXPECT_EQ(sink.take(), Lines{"joined 3"});

  table.hold(ROOM, until);
  auto big = std::make_shared<const std::string>(ROOM_HOLD_BYTES / 2 + 1, 'x');
  table.frame(ROOM, big);
  EXPECT_EQ(sink.take(), Lines{});
  table.frame(ROOM, big);
  EXPECT_EQ(sink.take().size(), 2u);
}

// Member 2 joins at version 2. Redis was slow: the hold ran out before the
// join's reply came, and again before the join's own event, so the answer
// went to the relay first. Frame x, read before that event (Redis ran it
// before the join), must still miss member 2 and reach member 1. Of the
// frames read after the event, y, sent once its node had applied the join,
// reaches both; z, sent before its node had (it was queued on Redis behind
// the join), and a large frame whose first piece was read before the event
// both came before the join, and miss member 2. After a resync versions
// start again: nobody is left out.
TEST_F(LiveRoom, AFrameRedisRanBeforeAJoinMissesTheJoinerWhateverTheHold) {
  table.add_local(ROOM, 2);
  std::uint64_t e = *table.hold(ROOM, until);
  table.release_due(until);
  Clock::time_point later = until + ROOM_HOLD_TIME;
  table.answered(ROOM, e, 2, 2, later, [&] { sink.out.push_back("answer"); });
  EXPECT_EQ(sink.take(), Lines{});  // waits for its event
  table.release_due(later);
  EXPECT_EQ(sink.take(), Lines{"answer"});
  table.answer_taken(ROOM, e);

  const std::uint64_t first_piece = table.heard(ROOM);
  table.frame(ROOM, frame("x"), 1);
  table.event(MembershipEvent{SELF, ROOM, 2, 3, {key(SELF, 2)}, {}});
  table.frame(ROOM, frame("y"), 2);
  table.frame(ROOM, frame("z"), 1);
  table.frame(ROOM, frame("large"), first_piece);
  EXPECT_EQ(sink.take(), (Lines{"frame x except 2", "frame y", "frame z except 2", "frame large except 2"}));

  std::vector<RoomTable::Kept> kept = table.begin_resync();
  ASSERT_EQ(kept.size(), 1u);
  table.snapshot(ROOM, kept[0].epoch, 1, {key(SELF, 1), key(SELF, 2), key(B, 1)}, 3);
  sink.take();
  table.frame(ROOM, frame("after"), 1);
  EXPECT_EQ(sink.take(), Lines{"frame after"});
}

// An answer for a room that was dropped and made again meanwhile runs at
// once and releases nothing of the new room; a snapshot asked for the old
// room is not applied to the new one. A room dropped with an answer held
// runs it: every join is answered once.
TEST_F(LiveRoom, OlderEpochsAreIgnored) {
  std::uint64_t old_epoch = *table.hold(ROOM, until);
  EXPECT_TRUE(table.remove_local(ROOM, 1));
  EXPECT_FALSE(table.epoch(ROOM));
  EXPECT_TRUE(table.add_local(ROOM, 2));  // a fresh view wants its snapshot
  std::uint64_t fresh = *table.epoch(ROOM);
  EXPECT_NE(fresh, old_epoch);
  table.snapshot(ROOM, old_epoch, 5, {key(B, 7)}, 2);
  EXPECT_FALSE(table.live(ROOM));
  std::uint64_t held = *table.hold(ROOM, until);
  table.answered(ROOM, old_epoch, 1, 3, until, [&] { sink.out.push_back("old answer"); });
  EXPECT_EQ(sink.take(), Lines{"old answer"});
  table.snapshot(ROOM, fresh, 5, {key(SELF, 2), key(B, 7)}, 2);
  table.event(b_left(6, 1, 7));
  EXPECT_EQ(sink.take(), Lines{});
  table.answered(ROOM, held, 2, 5, until, [&] { sink.out.push_back("answer"); });
  table.answer_taken(ROOM, old_epoch);
  EXPECT_EQ(sink.take(), Lines{"answer"});
  table.answer_taken(ROOM, held);
  EXPECT_EQ(sink.take(), Lines{"left 1"});

  // Gone again: a late frame is reported, a late event ignored.
  EXPECT_TRUE(table.remove_local(ROOM, 2));
  table.frame(ROOM, frame("late"));
  table.event(b_joined(7, 2, 8));
  EXPECT_EQ(sink.take(), Lines{"orphan 4821"});

  // Dropped while an answer waits for the one before: it runs.
  table.add_local(ROOM, 3);
  table.snapshot(ROOM, *table.epoch(ROOM), 8, {key(SELF, 3)}, 1);
  std::uint64_t e1 = *table.hold(ROOM, until);
  std::uint64_t e2 = *table.hold(ROOM, until);
  table.event(MembershipEvent{SELF, ROOM, 9, 2, {key(SELF, 4)}, {}});
  table.event(MembershipEvent{SELF, ROOM, 10, 3, {key(SELF, 5)}, {}});
  table.answered(ROOM, e1, 4, 9, until, [&] { sink.out.push_back("one"); });
  table.answered(ROOM, e2, 5, 10, until, [&] { sink.out.push_back("two"); });
  EXPECT_EQ(sink.take(), Lines{"one"});
  EXPECT_TRUE(table.remove_local(ROOM, 3));
  EXPECT_EQ(sink.take(), Lines{"two"});
}

// This node's own leaves, in the room's order. Members here: 1, 2 and 4,
// with B:1, live at version 1 (4 members). Member 3 joins here; while its
// join waits for its reply, member 2 (and in one case member 4) leaves.
// Each leave's event comes back on the channel at the version Redis gave
// it; the members that stay hear of it there: before the joiner's answer
// when Redis ran the leave first, to the joiner too when it ran it after.
struct OwnLeaves : ::testing::Test {
  void SetUp() override {
    for (std::uint64_t m : {1, 2, 4}) table.add_local(ROOM, m);
    table.snapshot(ROOM, *table.epoch(ROOM), 1, {key(SELF, 1), key(SELF, 2), key(SELF, 4), key(B, 1)}, 4);
    sink.take();
    table.add_local(ROOM, 3);
    join = *table.hold(ROOM, until);
  }
  void leave(std::uint64_t m) {
    EXPECT_FALSE(table.remove_local(ROOM, m));
    table.leave_here(ROOM, m, true);
  }
  MembershipEvent own(std::uint64_t version, std::uint64_t after, std::string added, std::string removed) {
    MembershipEvent e{SELF, ROOM, version, after, {}, {}};
    if (!added.empty()) e.added.push_back(key(SELF, std::stoi(added)));
    if (!removed.empty()) e.removed.push_back(key(SELF, std::stoi(removed)));
    return e;
  }
  void answered(std::uint64_t version) {
    table.answered(ROOM, join, 3, version, until, [&] { sink.out.push_back("answer"); });
  }

  Recorder sink;
  RoomTable table{SELF, sink};
  Clock::time_point until = Clock::now() + ROOM_HOLD_TIME;
  std::uint64_t join = 0;
};

// Redis order: join of 3 (v2), leave of 2 (v3). 3 is told 5 members and
// then hears 2 go. The fault this guards against: the leave's notice went
// out at once, before 3 was in the room, and 3 never heard of it.
TEST_F(OwnLeaves, ALeaveRedisRanAfterAWaitingJoinReachesTheJoiner) {
  leave(2);
  table.event(own(2, 5, "3", ""));
  table.event(own(3, 4, "", "2"));
  EXPECT_EQ(sink.take(), Lines{});  // nothing before the join's place is known
  answered(2);
  EXPECT_EQ(sink.take(), Lines{"answer"});
  table.answer_taken(ROOM, join);
  EXPECT_EQ(sink.take(), Lines{"here-left 2"});
}

// Redis order: leave of 2 (v2), join of 3 (v3), whichever reply or event
// comes first here. 3's count does not include 2 and it never hears of it;
// the others hear of it before 3's answer.
TEST_F(OwnLeaves, ALeaveRedisRanBeforeAWaitingJoinGoesBeforeItsAnswer) {
  leave(2);
  answered(3);
  EXPECT_EQ(sink.take(), Lines{});  // events up to version 3 may still come
  table.event(own(2, 3, "", "2"));
  table.event(own(3, 4, "3", ""));
  EXPECT_EQ(sink.take(), (Lines{"here-left 2", "answer"}));
  table.answer_taken(ROOM, join);
  EXPECT_EQ(sink.take(), Lines{});
}

// A join of b (another node) waits here behind the join of 3 while 2
// leaves. Redis order: b joins (v2), 2 leaves (v3), 3 joins (v4): the
// members here hear both in that order, before 3's answer; and a second
// leave, of 4, that Redis ran after 3's join reaches 3 too.
TEST_F(OwnLeaves, LeavesAndARemoteJoinWaitingHereKeepRedisOrder) {
  table.event(b_joined(2, 5, 2));
  leave(2);
  leave(4);
  table.event(own(3, 4, "", "2"));
  table.event(own(4, 5, "3", ""));
  table.event(own(5, 4, "", "4"));
  answered(4);
  EXPECT_EQ(sink.take(), (Lines{"joined 5", "here-left 2", "answer"}));
  table.answer_taken(ROOM, join);
  EXPECT_EQ(sink.take(), Lines{"here-left 4"});
}

// When no event will come for a leave (Redis no longer held the member, or
// this node holds no other member there, or the link dropped), its notice
// goes at its place now: still behind a waiting join's reply, never lost,
// never twice.
TEST_F(OwnLeaves, ALeaveWithoutEventIsSettledOnce) {
  leave(2);
  leave(4);
  table.leave_settled(ROOM, 2);
  EXPECT_EQ(sink.take(), Lines{});  // the join's reply may belong before it
  table.event(own(2, 4, "3", ""));
  answered(2);
  EXPECT_EQ(sink.take(), (Lines{"here-left 2", "answer"}));
  table.answer_taken(ROOM, join);
  table.settle_leaves();  // the link went down
  EXPECT_EQ(sink.take(), Lines{"here-left 4"});
  table.event(own(3, 2, "", "4"));
  table.leave_settled(ROOM, 2);
  table.settle_leaves();
  EXPECT_EQ(sink.take(), Lines{});
  // With the link down the leave is not sent: told at once.
  EXPECT_FALSE(table.remove_local(ROOM, 1));
  table.leave_here(ROOM, 1, false);
  EXPECT_EQ(sink.take(), Lines{"here-left 1"});
}

// After the link came back, a member the fresh snapshot no longer has is
// announced as left only when the grace period ends; one that is back is
// not announced at all; a new one is.
TEST_F(LiveRoom, ResyncAnnouncesOnlyTheDifferences) {
  table.event(b_joined(2, 3, 2));
  sink.take();
  std::vector<RoomTable::Kept> kept = table.begin_resync();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].members, std::vector<std::uint64_t>{1});
  table.snapshot(ROOM, kept[0].epoch, 9, {key(SELF, 1), key(B, 2), key(B, 3)}, 3);
  EXPECT_EQ(sink.take(), Lines{"joined 3"});
  table.expire_stale();
  EXPECT_EQ(sink.take(), Lines{"left 1"});
}

// Member 5 joined during an outage and was answered from this node's own
// members: it heard of no member on B. When the link is back, it hears of
// every member of the shared room (B:2, known to the others, only to it;
// B:3, new, to everyone, with the shared count last) and not that B:1, which
// it never heard of, went. B:4, which B registers again only after this
// node's snapshot (as after Redis restarted empty), is news to member 5
// alone when B's event brings it back.
TEST_F(LiveRoom, MembersAnsweredAloneAreBroughtToTheSharedRoom) {
  table.event(b_joined(2, 3, 2));
  table.event(b_joined(3, 4, 4));
  sink.take();
  table.add_local(ROOM, 5);
  table.answered_alone(ROOM, 5);
  std::vector<RoomTable::Kept> kept = table.begin_resync();
  ASSERT_EQ(kept.size(), 1u);
  table.snapshot(ROOM, kept[0].epoch, 9, {key(SELF, 1), key(SELF, 5), key(B, 2), key(B, 3)}, 4);
  EXPECT_EQ(sink.take(), (Lines{"joined 3 only 5", "joined 4"}));
  table.event(MembershipEvent{B, ROOM, 10, 5, {key(B, 4)}, {}});
  EXPECT_EQ(sink.take(), Lines{"joined 5 only 5"});
  table.expire_stale();
  EXPECT_EQ(sink.take(), Lines{"left 1 except 5"});
  // From then on it is a member like the others.
  table.event(b_left(11, 4, 2));
  EXPECT_EQ(sink.take(), Lines{"left 1"});
}

}  // namespace
