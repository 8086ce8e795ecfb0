// The history checker on scripted histories: the stories devices were told
// in the faults seen so far, and the single-relay races it must accept.

#include "tests/cluster/history_check.h"

#include <gtest/gtest.h>

namespace pendra::test::history {
namespace {

// A small history written by hand: devices in one room "1000" unless told.
struct Script {
  History h;

  int device(int node, Ms join_sent, Ms joined_at, int members, Ms left_at = -1, std::string room = "1000") {
    Device d;
    d.node = node;
    d.room = std::move(room);
    d.join_sent = join_sent;
    d.joined_at = joined_at;
    d.left_at = left_at;
    if (joined_at >= 0) d.got.push_back({joined_at, Got::kJoined, members, members == 1, -1, -1, ""});
    h.devices.push_back(std::move(d));
    return static_cast<int>(h.devices.size()) - 1;
  }
  void peer_joined(int d, Ms at, int members) { h.devices[d].got.push_back({at, Got::kPeerJoined, members, false, -1, -1, ""}); }
  void peer_left(int d, Ms at) { h.devices[d].got.push_back({at, Got::kPeerLeft, 0, false, -1, -1, ""}); }
  int send(int sender, Ms at) {
    int seq = 0;
    for (const auto& f : h.frames) seq += f.sender == sender;
    h.frames.push_back({sender, seq, at, false, -1});
    return seq;
  }
  void frame(int d, Ms at, int sender, int seq) { h.devices[d].got.push_back({at, Got::kFrame, 0, false, sender, seq, ""}); }

  Report run() {
    h.end = 20000;
    return check(h, Options{});
  }
};

bool mentions(const Report& r, const std::string& text) {
  for (const auto& v : r.violations) {
    if (v.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(HistoryCheck, ASequentialRoomWithFramesPasses) {
  Script s;
  int a = s.device(0, 0, 10, 1, 6000);
  int b = s.device(1, 100, 120, 2);
  int c = s.device(2, 200, 230, 3);
  s.peer_joined(a, 125, 2);
  s.peer_joined(a, 235, 3);
  s.peer_joined(b, 236, 3);
  int f = s.send(a, 1000);
  s.frame(b, 1010, a, f);
  s.frame(c, 1012, a, f);
  int g = s.send(b, 1100);
  s.frame(a, 1111, b, g);
  s.frame(c, 1112, b, g);
  s.peer_left(b, 6010);
  s.peer_left(c, 6011);
  Report r = s.run();
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.rooms_ordered, 1u);
  EXPECT_EQ(r.required_deliveries, 4u);
}

// Two joins at once on one relay: the later joiner may also hear of the
// earlier one, whose notices go out after its reply; a member that closes
// may miss what comes after its last message.
TEST(HistoryCheck, TheRacesOfOneRelayAreAccepted) {
  Script s;
  int a = s.device(0, 0, 20, 1);
  int b = s.device(1, 5, 25, 2, 3000);
  s.peer_joined(a, 26, 2);
  s.peer_joined(b, 27, 1);
  int c = s.device(2, 500, 520, 3);
  s.peer_joined(a, 521, 3);  // b closes at 3000 without having read this one
  s.peer_left(a, 3010);
  s.peer_left(c, 3011);
  Report r = s.run();
  EXPECT_TRUE(r.ok()) << r.describe();

  // A joiner that may have heard of an earlier join of count 3 hears of a
  // later one of count 3: the later change explains it.
  Script t;
  int p = t.device(0, 0, 10, 1, 400);
  int q = t.device(1, 20, 30, 2, 410);
  int u = t.device(2, 100, 1000, 3);
  t.peer_joined(p, 31, 2);
  t.peer_joined(p, 1001, 3);
  t.peer_joined(q, 1001, 3);
  t.peer_left(u, 1002);
  t.peer_left(u, 1003);
  int v = t.device(0, 500, 1000, 2);
  t.peer_joined(u, 1004, 2);
  t.device(1, 1100, 1110, 3);
  t.peer_joined(u, 1111, 3);
  t.peer_joined(v, 1111, 3);
  Report later = t.run();
  EXPECT_TRUE(later.ok()) << later.describe();
}

// Redis paused; X and Y join an empty room on two nodes 50 ms later and are
// both told first; X later hears of Y, Y never of X.
TEST(HistoryCheck, TwoFirstsInOneRoomAreFound) {
  Script s;
  int x = s.device(0, 0, 2900, 1);
  int y = s.device(1, 50, 2910, 1);
  s.peer_joined(x, 3000, 2);
  (void)y;
  Report r = s.run();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(mentions(r, "was told first")) << r.describe();
  EXPECT_TRUE(mentions(r, "no order")) << r.describe();

  // The same across a declared outage of X's node is excused, not passed over.
  s.h.outages.push_back({0, 1000, 2950});
  Report excused = s.run();
  EXPECT_TRUE(mentions(excused, "no order") || excused.ok()) << excused.describe();
  EXPECT_FALSE(excused.excused.empty());
}

// Replies delayed: X is told members 3, counting Y, which closes 50 ms after
// X asked; X never hears peer_left, b does.
TEST(HistoryCheck, AStaleCountWithoutItsNoticeIsFound) {
  Script s;
  int b = s.device(1, 0, 10, 1);
  int y = s.device(0, 100, 110, 2, 1050);
  s.peer_joined(b, 111, 2);
  int x = s.device(0, 1000, 1400, 3);
  s.peer_joined(b, 1401, 3);
  s.peer_left(b, 1500);
  (void)x;
  (void)y;
  Report r = s.run();
  EXPECT_TRUE(mentions(r, "room 1000: no order")) << r.describe();
}

TEST(HistoryCheck, FrameFaultsAreEachFound) {
  struct Case {
    const char* name;
    void (*damage)(Script&, int a, int b, int other, int f);
    const char* expected;
  };
  const Case cases[] = {
      {"lost", [](Script&, int, int, int, int) {}, "never reached device 1"},
      {"twice", [](Script& s, int a, int b, int, int f) { s.frame(b, 1011, a, f), s.frame(b, 1012, a, f); }, "twice"},
      {"other room", [](Script& s, int a, int b, int o, int f) { s.frame(b, 1011, a, f), s.frame(o, 1012, a, f); }, "of room 2000"},
      {"order", [](Script& s, int a, int b, int, int f) { s.frame(b, 1011, a, f + 1), s.frame(b, 1012, a, f); }, "order broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    int a = s.device(0, 0, 10, 1);
    int b = s.device(1, 100, 120, 2);
    s.peer_joined(a, 121, 2);
    int other = s.device(2, 0, 10, 1, -1, "2000");
    int f = s.send(a, 1000);
    s.send(a, 1001);
    s.frame(b, 1013, a, f + 1);
    c.damage(s, a, b, other, f);
    Report r = s.run();
    EXPECT_TRUE(mentions(r, c.expected)) << r.describe();
  }
}

// A frame lost while its receiver's node was cut off is excused only when
// some node logged the loss.
TEST(HistoryCheck, LossesAcrossAnOutageMustBeLogged) {
  Script s;
  int a = s.device(0, 0, 10, 1);
  int b = s.device(1, 100, 120, 2);
  s.peer_joined(a, 121, 2);
  (void)b;
  s.send(a, 8000);
  s.h.outages.push_back({1, 7000, 9000});
  Report silent = s.run();
  EXPECT_TRUE(mentions(silent, "without a log line")) << silent.describe();
  s.h.logged_losses = 1;
  Report logged = s.run();
  EXPECT_TRUE(logged.ok()) << logged.describe();
  EXPECT_EQ(logged.excused.size(), 1u);
}

}  // namespace
}  // namespace pendra::test::history
