// The cluster link against a real redis-server, without the relay: several
// links in one process play separate nodes, each with a FakeEvents standing
// in for its relay.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <future>
#include <iostream>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/worker_pool.h"
#include "cluster/cluster_node.h"
#include "cluster/cluster_protocol.h"
#include "cluster/lua_scripts.h"
#include "relay/outbox.h"
#include "tests/cluster/fault_proxy.h"
#include "tests/cluster/redis_fixture.h"

namespace pendra::test {

void PrintTo(const FakeEvents::Notice& n, std::ostream* os) {
  *os << (n.joined ? "joined(" : "left(") << n.room << ", " << n.value << ")";
}

namespace {

using Notice = FakeEvents::Notice;

Notice joined(const std::string& room, std::size_t after) { return {true, room, after}; }
Notice left(const std::string& room, std::size_t count) { return {false, room, count}; }

// Short timings, so that death and recovery show within a second or two.
ClusterTimings fast_timings() {
  ClusterTimings t;
  t.heartbeat_interval = 100ms;
  t.heartbeat_ttl = 1500ms;
  t.reap_interval = 100ms;
  t.backoff_initial = 50ms;
  t.backoff_max = 400ms;
  t.resync_grace = 2000ms;
  t.tick = 20ms;
  return t;
}

struct Node {
  std::unique_ptr<FakeEvents> events = std::make_unique<FakeEvents>();
  std::unique_ptr<ClusterNode> link;
};

class ClusterLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_.start([](const char* what) {
      ADD_FAILURE() << "a handler threw: " << what;
    });
  }

  void TearDown() override {
    for (auto& n : nodes_) n->link.reset();
  }

  Node& add_node(const std::string& url, ClusterTimings timings = fast_timings(),
                 std::uint64_t queue_limit = CLUSTER_QUEUE_LIMIT_BYTES, bool wait_up = true) {
    auto node = std::make_unique<Node>();
    RedisUrlParse parsed = parse_redis_url(url);
    EXPECT_TRUE(parsed.url) << parsed.error;
    ClusterOptions options;
    options.timings = timings;
    options.queue_limit_bytes = queue_limit;
    FakeEvents* events = node->events.get();
    options.log = [events](std::string_view line) { events->log(line); };
    options.on_exception = [](const char* what) { ADD_FAILURE() << "a link handler threw: " << what; };
    node->link = start_cluster(*parsed.url, *node->events, options);
    if (wait_up) {
      EXPECT_TRUE(eventually([&] { return node->link->connected(); })) << url;
    }
    nodes_.push_back(std::move(node));
    return *nodes_.back();
  }

  Node& add_node() { return add_node(redis_->url()); }

  // Joins as the relay does: the member counts in the relay's room once
  // `done` ran. Checks that `done` comes exactly once.
  std::optional<ClusterJoinCounts> join(Node& n, const std::string& room, std::uint64_t conn_id,
                                        std::chrono::milliseconds within = WAIT) {
    auto answer = std::make_shared<std::promise<std::optional<ClusterJoinCounts>>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    std::future<std::optional<ClusterJoinCounts>> f = answer->get_future();
    FakeEvents* events = n.events.get();
    n.link->join(room, conn_id, pool_.context(0).get_executor(), [answer, calls, events, room, conn_id](auto counts) {
      if (calls->fetch_add(1) == 0) {
        events->add_local(room, conn_id);
        answer->set_value(counts);
      } else {
        ADD_FAILURE() << "done called twice";
      }
    });
    if (f.wait_for(within) != std::future_status::ready) {
      ADD_FAILURE() << "join not answered in time";
      return std::nullopt;
    }
    return f.get();
  }

  void leave(Node& n, const std::string& room, std::uint64_t conn_id) {
    n.events->remove_local(room, conn_id);
    n.link->leave(room, conn_id, true);
  }

  static void expect_counts(const std::optional<ClusterJoinCounts>& c, std::size_t before, std::size_t after) {
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->members_before, before);
    EXPECT_EQ(c->members_after, after);
  }

  // Member keys the store holds for `room`.
  std::set<std::string> stored_members(const std::string& room, int db = 0) {
    std::set<std::string> out;
    ReplyPtr r = redis_->command({"HKEYS", room_key(room)}, db);
    if (r && r->type == REDIS_REPLY_ARRAY) {
      for (std::size_t i = 0; i < r->elements; ++i) out.emplace(r->element[i]->str, r->element[i]->len);
    }
    return out;
  }

  std::unique_ptr<RedisServer> redis_ = std::make_unique<RedisServer>();
  WorkerPool pool_{2};
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(ClusterLinkTest, RacingFirstJoinsHaveExactlyOneFirst) {
  Node& a = add_node();
  Node& b = add_node();
  for (int round = 0; round < 40; ++round) {
    const std::string room = std::to_string(1000 + round);
    std::optional<ClusterJoinCounts> ca, cb;
    std::latch go(2);
    std::thread ta([&] {
      go.arrive_and_wait();
      ca = join(a, room, 1);
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      cb = join(b, room, 1);
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(ca && cb) << room;
    EXPECT_EQ((ca->members_before == 0) + (cb->members_before == 0), 1) << room;
    EXPECT_EQ(ca->members_before + cb->members_before, 1u) << room;
    EXPECT_EQ(ca->members_after, ca->members_before + 1);
    EXPECT_EQ(cb->members_after, cb->members_before + 1);
    // Whoever came second was told of the other by its snapshot; the first
    // hears of the second by an event, even when that event was read before
    // its own join's answer was taken in.
    EXPECT_TRUE(eventually([&] { return a.link->remote_members(room) == 1 && b.link->remote_members(room) == 1; }));
    Node& first = ca->members_before == 0 ? a : b;
    Node& second = ca->members_before == 0 ? b : a;
    auto heard = [&](Node& n) {
      auto all = n.events->notices();
      return std::count(all.begin(), all.end(), joined(room, 2));
    };
    EXPECT_TRUE(eventually([&] { return heard(first) == 1; })) << room;
    EXPECT_EQ(heard(second), 0) << room;
  }
}

TEST_F(ClusterLinkTest, MembershipIsSharedAndEventsReachOnlyTheOtherNodes) {
  Node& a = add_node();
  Node& b = add_node();
  Node& c = add_node();
  const std::string room = "4821";

  expect_counts(join(a, room, 1), 0, 1);
  EXPECT_EQ(a.link->remote_members(room), 0u);  // a room held here alone sends nothing out

  expect_counts(join(b, room, 1), 1, 2);
  EXPECT_EQ(b.link->remote_members(room), 1u);  // known by the time the join is answered
  ASSERT_TRUE(a.events->wait([&] { return a.link->remote_members(room) == 1; }));

  expect_counts(join(b, room, 2), 2, 3);
  expect_counts(join(c, room, 7), 3, 4);
  EXPECT_EQ(c.link->remote_members(room), 3u);
  EXPECT_TRUE(eventually([&] { return a.link->remote_members(room) == 3 && b.link->remote_members(room) == 2; }));

  // Scripts flushed by hand: the link falls back to sending the text.
  ReplyPtr flushed = redis_->command({"SCRIPT", "FLUSH"});
  ASSERT_TRUE(flushed && flushed->type == REDIS_REPLY_STATUS);

  leave(b, room, 1);
  EXPECT_TRUE(eventually([&] { return a.link->remote_members(room) == 2 && c.link->remote_members(room) == 2; }));
  leave(a, room, 1);  // a's last member: a stops hearing about the room
  EXPECT_TRUE(eventually([&] { return b.link->remote_members(room) == 1 && c.link->remote_members(room) == 1; }));
  EXPECT_EQ(a.link->remote_members(room), 0u);
  expect_counts(join(c, room, 8), 2, 3);
  EXPECT_TRUE(eventually([&] { return b.link->remote_members(room) == 2; }));

  // Each node hears of the other nodes' changes once, in order, and of its
  // own leaves through the link, in the same order (b2 hears b1 go); never
  // of its own joins, which the relay announces itself. a hears nothing
  // after its last member left.
  EXPECT_EQ(a.events->notices(),
            (std::vector<Notice>{joined(room, 2), joined(room, 3), joined(room, 4), left(room, 1)}));
  EXPECT_EQ(b.events->notices(),
            (std::vector<Notice>{joined(room, 4), left(room, 1), left(room, 1), joined(room, 3)}));
  EXPECT_EQ(c.events->notices(), (std::vector<Notice>{left(room, 1), left(room, 1)}));

  EXPECT_EQ(stored_members(room), (std::set<std::string>{member_key(b.link->node_id(), 2),
                                                          member_key(c.link->node_id(), 7),
                                                          member_key(c.link->node_id(), 8)}));
}

// A join's answer is slow to come back (its reply held in the network),
// and meanwhile a device joins the room on another node, after this join
// on Redis's order. The event arrives before the answer; the joining
// member must still be told of that device, so the room's events wait from
// the moment the join is sent, not from when its answer comes.
TEST_F(ClusterLinkTest, AnEventAfterAJoinOnRedisWaitsForTheJoinersAnswer) {
  FaultProxy proxy(redis_->port());
  Node& a = add_node(proxy.url());
  Node& b = add_node();
  const std::string room = "5150";
  expect_counts(join(a, room, 1), 0, 1);
  expect_counts(join(b, room, 1), 1, 2);
  ASSERT_TRUE(a.events->wait([&] { return a.events->notice_count() == 1; }));

  std::optional<std::size_t> ctl = proxy.find("-ctl");  // where joins go
  ASSERT_TRUE(ctl);
  proxy.stall(*ctl, FaultProxy::Direction::kToClient);
  std::optional<ClusterJoinCounts> second;
  std::thread joiner([&] { second = join(a, room, 2); });
  ASSERT_TRUE(eventually([&] { return stored_members(room).count(member_key(a.link->node_id(), 2)) == 1; }));
  expect_counts(join(b, room, 2), 3, 4);
  std::this_thread::sleep_for(200ms);  // b's event reaches a meanwhile
  proxy.stall(*ctl, FaultProxy::Direction::kToClient, false);
  joiner.join();
  expect_counts(second, 2, 3);

  ASSERT_TRUE(a.events->wait([&] { return a.events->notice_count() == 2; }));
  EXPECT_EQ(a.events->notices(), (std::vector<Notice>{joined(room, 2), joined(room, 4)}));
  EXPECT_EQ(a.events->audiences(), (std::vector<std::size_t>{1, 2}));  // both members heard of b's second
}

// A device on another node sends to the room as soon as a joining device
// has been answered: the frame reaches the joiner, even when that node
// hears of the join late. The answer waits until the nodes holding
// members have applied the join.
TEST_F(ClusterLinkTest, AFrameSentAfterAJoinWasAnsweredReachesTheJoiner) {
  FaultProxy proxy(redis_->port());
  Node& a = add_node();
  Node& b = add_node(proxy.url());
  const std::string room = "8585";
  join(b, room, 1);
  proxy.delay_replies(200ms);  // b hears everything 200 ms late
  const auto t0 = std::chrono::steady_clock::now();
  expect_counts(join(a, room, 1), 1, 2);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(b.link->publish_frame(room, 1, std::make_shared<const std::string>("\x02right after")));
  EXPECT_TRUE(a.events->wait([&] { return a.events->frame_count() == 1; }, 3s));
  std::cout << "join answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
            << " ms with the other node's acknowledgement 200 ms late\n";
  proxy.delay_replies(0ms);
}

// A node whose last member of the room has left, its leave not yet run on
// Redis (its command connection is held up), is still counted there as
// holding members, so another node's join waits for it to apply the join.
// It has nothing to apply and acknowledges at once: the join is not kept
// waiting until the stall limit.
TEST_F(ClusterLinkTest, AJoinDoesNotWaitForANodeWhoseLastMemberLeft) {
  FaultProxy proxy(redis_->port());
  ClusterTimings slow_stall = fast_timings();
  slow_stall.stall_timeout = 10s;
  slow_stall.join_timeout = 10s;
  Node& a = add_node(redis_->url(), slow_stall);
  Node& b = add_node(proxy.url(), slow_stall);
  const std::string room = "7373";
  expect_counts(join(b, room, 1), 0, 1);
  std::optional<std::size_t> cmd = proxy.find("-cmd");  // where leaves go
  ASSERT_TRUE(cmd);
  proxy.stall(*cmd, FaultProxy::Direction::kToServer);
  leave(b, room, 1);
  expect_counts(join(a, room, 1, 3s), 1, 2);
  proxy.stall(*cmd, FaultProxy::Direction::kToServer, false);
  ASSERT_TRUE(eventually([&] { return stored_members(room).size() == 1; }));
}

// A node that has not yet heard that the other node's last member left
// still sends that node the room's frames; they reach nobody there, and
// that is said, not dropped in silence.
TEST_F(ClusterLinkTest, AFrameForARoomNoLongerHeldIsReported) {
  FaultProxy proxy(redis_->port());
  Node& a = add_node();
  Node& b = add_node(proxy.url());
  const std::string room = "6160";
  join(a, room, 1);
  join(b, room, 1);
  ASSERT_TRUE(eventually([&] { return b.link->remote_members(room) == 1; }));
  std::optional<std::size_t> sub = proxy.find("-sub");
  ASSERT_TRUE(sub);
  proxy.stall(*sub, FaultProxy::Direction::kToClient);  // b hears nothing of a's leave
  leave(a, room, 1);
  ASSERT_TRUE(eventually([&] { return stored_members(room).size() == 1; }));
  ASSERT_TRUE(b.link->publish_frame(room, 1, std::make_shared<const std::string>("\x02late")));
  EXPECT_TRUE(a.events->wait([&] { return a.events->dropped_frame_rooms() == std::vector<std::string>{room}; }));
  EXPECT_EQ(a.events->frame_count(), 0u);
  proxy.stall(*sub, FaultProxy::Direction::kToClient, false);
}

// Who is told of a room's changes comes from a count of members per node
// kept beside the room, so that a join or leave does not read the whole
// room. The count follows every join, leave, repeated join and clean-up.
TEST_F(ClusterLinkTest, HoldersCountFollowsEveryChange) {
  Node& a = add_node();
  Node& b = add_node();
  const std::string room = "2468";
  auto holders = [&] {
    std::map<std::string, std::string> out;
    ReplyPtr r = redis_->command({"HGETALL", room_holders_key(room)});
    if (r && r->type == REDIS_REPLY_ARRAY) {
      for (std::size_t i = 0; i + 1 < r->elements; i += 2) {
        out.emplace(std::string(r->element[i]->str, r->element[i]->len),
                    std::string(r->element[i + 1]->str, r->element[i + 1]->len));
      }
    }
    return out;
  };
  const std::string& an = a.link->node_id();
  const std::string& bn = b.link->node_id();
  join(a, room, 1);
  join(a, room, 2);
  join(b, room, 1);
  join(a, room, 2);  // again: nothing changes
  EXPECT_EQ(holders(), (std::map<std::string, std::string>{{an, "2"}, {bn, "1"}}));
  leave(a, room, 1);
  ASSERT_TRUE(eventually([&] { return stored_members(room).size() == 2; }));
  EXPECT_EQ(holders(), (std::map<std::string, std::string>{{an, "1"}, {bn, "1"}}));
  leave(b, room, 1);
  ASSERT_TRUE(eventually([&] { return stored_members(room).size() == 1; }));
  EXPECT_EQ(holders(), (std::map<std::string, std::string>{{an, "1"}}));
  join(b, room, 5);
  EXPECT_TRUE(a.events->wait([&] { return a.link->remote_members(room) == 1; }));
  EXPECT_EQ(holders(), (std::map<std::string, std::string>{{an, "1"}, {bn, "1"}}));
}

// Redis slow to answer one node (a loaded Redis, a far data centre), but
// not down: a join waits for its answer and gets the shared counts, so two
// devices joining an empty room on two nodes are not both told "first".
TEST_F(ClusterLinkTest, ASlowRedisDelaysAJoinButDoesNotChangeItsAnswer) {
  FaultProxy proxy(redis_->port());
  Node& a = add_node(proxy.url());
  Node& b = add_node();
  const std::string room = "7272";
  proxy.delay_replies(2500ms);
  std::optional<ClusterJoinCounts> ca;
  std::thread ta([&] { ca = join(a, room, 1); });
  std::this_thread::sleep_for(50ms);
  std::optional<ClusterJoinCounts> cb = join(b, room, 1);
  ta.join();
  expect_counts(ca, 0, 1);
  expect_counts(cb, 1, 2);
  EXPECT_EQ(a.events->log_count("Redis 连接已断开"), 0u);
  EXPECT_TRUE(a.events->wait([&] { return a.events->notices() == std::vector<Notice>{joined(room, 2)}; }));
  proxy.delay_replies(0ms);
}

// A long upload toward another node over a slow link: joins (and the
// heartbeat) have a connection of their own and never wait behind it.
TEST_F(ClusterLinkTest, JoinsDoNotWaitBehindFrames) {
  FaultProxy proxy(redis_->port());
  Node& a = add_node(proxy.url());
  Node& b = add_node();
  join(a, "1212", 1);
  join(b, "1212", 1);
  ASSERT_TRUE(eventually([&] { return a.link->remote_members("1212") == 1; }));
  proxy.throttle(2u << 20);  // 2 MiB/s each way of each connection
  const std::string big(256u << 10, 'u');
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(a.link->publish_frame("1212", 1, std::make_shared<const std::string>(big)));
  const auto t0 = std::chrono::steady_clock::now();
  expect_counts(join(a, "3434", 2), 0, 1);  // 6 MiB of frames are still on their way
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_LT(b.events->frame_count(), 24u);
  EXPECT_TRUE(b.events->wait([&] { return b.events->frame_count() == 24; }));
  EXPECT_EQ(a.events->log_count("Redis 连接已断开"), 0u);
  EXPECT_EQ(b.events->log_count("已清理失联节点"), 0u);
}

// A node whose only member keeps leaving and joining again (the leave is
// not waited for): every join starts a fresh view from its own snapshot, so
// the other node's member is counted right after each join is answered, and
// the other node hears every change once, in order.
TEST_F(ClusterLinkTest, LeavingAndJoiningAgainKeepsTheViewsExact) {
  Node& a = add_node();
  Node& b = add_node();
  const std::string room = "3030";
  join(b, room, 1);
  constexpr int ROUNDS = 50;
  for (int i = 0; i < ROUNDS; ++i) {
    expect_counts(join(a, room, static_cast<std::uint64_t>(i)), 1, 2);
    EXPECT_EQ(a.link->remote_members(room), 1u) << i;
    leave(a, room, static_cast<std::uint64_t>(i));
  }
  expect_counts(join(a, room, 1000), 1, 2);
  EXPECT_EQ(a.link->remote_members(room), 1u);
  ASSERT_TRUE(b.events->wait([&] { return b.events->notice_count() == 2 * ROUNDS + 1; }));
  std::vector<Notice> expected;
  for (int i = 0; i < ROUNDS; ++i) {
    expected.push_back(joined(room, 2));
    expected.push_back(left(room, 1));
  }
  expected.push_back(joined(room, 2));
  EXPECT_EQ(b.events->notices(), expected);
  EXPECT_EQ(b.link->remote_members(room), 1u);
  EXPECT_TRUE(a.events->notices().empty());
  EXPECT_EQ(stored_members(room), (std::set<std::string>{member_key(a.link->node_id(), 1000),
                                                          member_key(b.link->node_id(), 1)}));
}

// A frame as the relay hands it over: kind byte, then the sender's number and
// a sequence number (so order can be checked), then `size` bytes with NULs.
std::string make_frame(std::uint64_t sender, std::uint64_t seq, std::size_t size) {
  std::string f = "\x02";
  f.append(std::to_string(sender)).push_back('\0');
  f.append(std::to_string(seq)).push_back('\0');
  for (std::size_t i = 0; i < size; ++i) f.push_back(static_cast<char>((seq * 131 + i) % 256));
  return f;
}

std::pair<std::uint64_t, std::uint64_t> frame_origin(const std::string& f) {
  std::size_t a = f.find('\0', 1);
  std::size_t b = f.find('\0', a + 1);
  return {std::stoull(f.substr(1, a - 1)), std::stoull(f.substr(a + 1, b - a - 1))};
}

// A 64 MiB frame to two nodes through a Redis with its stock limit on what
// may wait for a subscriber (32 MB at once, 8 MB for a minute): it crosses
// in pieces, whole, and no subscriber is disconnected.
TEST_F(ClusterLinkTest, ASixtyFourMebibyteFrameCrossesAStockRedis) {
  // The server's timings: the short heartbeat of the other cases expires
  // while a receiving link's thread takes in 64 MiB under a sanitizer,
  // which is many times slower, and the sender would then reap the
  // receivers as dead.
  Node& a = add_node(redis_->url(), ClusterTimings{});
  Node& b = add_node(redis_->url(), ClusterTimings{});
  Node& c = add_node(redis_->url(), ClusterTimings{});
  const std::string room = "6464";
  join(a, room, 1);
  join(b, room, 2);
  join(c, room, 3);
  ASSERT_TRUE(eventually([&] { return a.link->remote_members(room) == 2; }));
  auto frame = std::make_shared<std::string>(make_frame(1, 0, (64u << 20) - 64));
  ASSERT_TRUE(a.link->publish_frame(room, 1, frame));  // the whole queue's bound
  for (Node* n : {&b, &c}) {
    ASSERT_TRUE(n->events->wait([&] { return n->events->frame_count() == 1; }, 30s));
  }
  ASSERT_TRUE(a.link->publish_frame(room, 1, std::make_shared<const std::string>(make_frame(1, 1, 10))));
  for (Node* n : {&b, &c}) {
    ASSERT_TRUE(n->events->wait([&] { return n->events->frame_count() == 2; })) << n->events->frame_count();
    auto frames = n->events->frames();
    EXPECT_TRUE(frames[0].second == *frame);
    EXPECT_EQ(frame_origin(frames[1].second), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
    EXPECT_EQ(n->events->log_count("Redis 连接已断开"), 0u);
  }
}

TEST_F(ClusterLinkTest, FramesArriveWholeAndInOrderOnEveryOtherNode) {
  Node& a = add_node();
  Node& b = add_node();
  Node& c = add_node();
  const std::string room = "0042";
  join(a, room, 1);
  join(a, room, 2);
  join(b, room, 5);
  join(c, room, 9);
  join(c, "0043", 1);  // c holds another room too: each frame names its own
  ASSERT_TRUE(eventually([&] { return a.link->remote_members(room) == 2; }));

  // Two senders on a, each from its own thread; sizes from one byte to a
  // mebibyte, every byte value, NULs included; the small ones cross
  // together, one frame crosses whole at the largest size that does, and
  // one just past it in pieces, between frames queued to go together.
  constexpr std::uint64_t FRAMES = 200;
  std::map<std::uint64_t, std::vector<std::string>> sent;
  for (std::uint64_t sender : {1, 2}) {
    for (std::uint64_t seq = 0; seq < FRAMES; ++seq) {
      std::size_t size = seq == 50 ? (1u << 20) + 1 : seq == 100 ? (1u << 20) : (seq * 977) % 5000;
      sent[sender].push_back(make_frame(sender, seq, size));
    }
  }
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (std::uint64_t sender : {1, 2}) {
    senders.emplace_back([&, sender] {
      // As the relay hands over the frames of a device's read: the link is
      // woken when the batch ends, and finds them all queued.
      WakeupBatch read;
      for (const std::string& f : sent[sender]) {
        if (!a.link->publish_frame(room, sender, std::make_shared<const std::string>(f))) ++refused;
      }
      read.flush();
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused.load(), 0);

  for (Node* n : {&b, &c}) {
    ASSERT_TRUE(n->events->wait([&] { return n->events->frame_count() >= 2 * FRAMES; })) << n->events->frame_count();
    std::map<std::uint64_t, std::uint64_t> next;
    for (const auto& [got_room, bytes] : n->events->frames()) {
      EXPECT_EQ(got_room, room);
      auto [sender, seq] = frame_origin(bytes);
      ASSERT_EQ(seq, next[sender]) << "sender " << sender;
      ASSERT_TRUE(bytes == sent[sender][seq]) << "sender " << sender << " frame " << seq;
      ++next[sender];
    }
  }
  // The sender's own node never gets its frames back.
  EXPECT_EQ(a.events->frame_count(), 0u);

  // From b back to a and c: the other direction works the same.
  ASSERT_TRUE(b.link->publish_frame(room, 5, std::make_shared<const std::string>(make_frame(5, 0, 3))));
  EXPECT_TRUE(a.events->wait([&] { return a.events->frame_count() == 1; }));
  EXPECT_TRUE(c.events->wait([&] { return c.events->frame_count() == 2 * FRAMES + 1; }));
  for (Node* n : {&a, &b, &c}) EXPECT_EQ(n->events->log_count("Redis 连接已断开"), 0u);
}

// Kills node c (its link goes without leaving; its heartbeat stops): the
// survivors remove its members within the heartbeat's TTL and one reaping
// period, exactly one of them doing it, and each survivor's members hear
// one peer_left per device of c in their rooms.
TEST_F(ClusterLinkTest, DeadNodeIsRemovedByExactlyOneSurvivor) {
  Node& a = add_node();
  Node& b = add_node();
  Node& c = add_node();
  join(a, "1111", 1);
  join(b, "1111", 1);
  join(c, "1111", 1);
  join(c, "1111", 2);
  join(a, "2222", 1);
  join(c, "2222", 3);
  join(c, "3333", 4);  // c alone: nobody to tell
  ASSERT_TRUE(eventually([&] { return a.link->remote_members("1111") == 3 && b.link->remote_members("1111") == 3; }));
  const std::string dead = c.link->node_id();
  const std::size_t a_before = a.events->notice_count();
  const std::size_t b_before = b.events->notice_count();

  c.link.reset();
  const ClusterTimings t = fast_timings();
  ASSERT_TRUE(eventually([&] { return a.link->remote_members("1111") == 1 && a.link->remote_members("2222") == 0 &&
                                      b.link->remote_members("1111") == 1; },
                         t.heartbeat_ttl + t.reap_interval + 3s));

  auto a_new = a.events->notices();
  a_new.erase(a_new.begin(), a_new.begin() + static_cast<long>(a_before));
  auto b_new = b.events->notices();
  b_new.erase(b_new.begin(), b_new.begin() + static_cast<long>(b_before));
  std::multiset<std::pair<std::string, std::size_t>> a_left;
  for (const Notice& n : a_new) {
    EXPECT_FALSE(n.joined);
    a_left.emplace(n.room, n.value);
  }
  EXPECT_EQ(a_left, (std::multiset<std::pair<std::string, std::size_t>>{{"1111", 2}, {"2222", 1}}));
  EXPECT_EQ(b_new, (std::vector<Notice>{left("1111", 2)}));

  const std::string line = "已清理失联节点 节点=" + dead + " 移除成员数=4";
  EXPECT_TRUE(eventually([&] { return a.events->log_count(line) + b.events->log_count(line) == 1; }));
  EXPECT_EQ(a.events->log_count("已清理失联节点") + b.events->log_count("已清理失联节点"), 1u);

  for (const std::string room : {"1111", "2222", "3333"}) {
    for (const std::string& key : stored_members(room)) EXPECT_NE(key_node(key), dead) << room;
  }
  ReplyPtr nodes = redis_->command({"SISMEMBER", std::string(NODES_KEY), dead});
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->integer, 0);
  ReplyPtr rooms = redis_->command({"EXISTS", node_rooms_key(dead)});
  ASSERT_TRUE(rooms);
  EXPECT_EQ(rooms->integer, 0);
}

// The same with the timings a server runs with: the bound the README states.
TEST_F(ClusterLinkTest, DeadNodeIsGoneWithinTheStatedBound) {
  Node& a = add_node(redis_->url(), ClusterTimings{});
  Node& c = add_node(redis_->url(), ClusterTimings{});
  join(a, "5555", 1);
  join(c, "5555", 1);
  ASSERT_TRUE(eventually([&] { return a.link->remote_members("5555") == 1; }));
  ASSERT_EQ(a.events->notices(), (std::vector<Notice>{joined("5555", 2)}));
  const auto killed = std::chrono::steady_clock::now();
  c.link.reset();
  // The last heartbeat was at most one interval before the kill.
  ASSERT_TRUE(a.events->wait([&] { return a.events->notice_count() == 2; }, DEAD_NODE_BOUND + 3s));
  EXPECT_EQ(a.events->notices(), (std::vector<Notice>{joined("5555", 2), left("5555", 1)}));
  EXPECT_EQ(a.link->remote_members("5555"), 0u);
  std::cout << "dead node noticed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()
            << " ms (bound " << DEAD_NODE_BOUND.count() << " ms after the last heartbeat)\n";
}

// A node whose heartbeat lapsed while it was alive (paused longer than the
// TTL) is removed by the others; at its next heartbeat it finds out and
// registers its members again, and the others hear them join again.
TEST_F(ClusterLinkTest, NodeDeclaredDeadWhileAliveRegistersAgain) {
  Node& a = add_node();
  Node& b = add_node();
  join(a, "7777", 1);
  join(b, "7777", 1);
  join(b, "7777", 2);
  ASSERT_TRUE(eventually([&] { return a.link->remote_members("7777") == 2; }));
  const std::size_t before = a.events->notice_count();

  // What the others see of a node paused for longer than the TTL: its
  // heartbeat gone, and a survivor's reaping. Done in one step here, so
  // that b's next heartbeat cannot come in between.
  const std::string reap = "redis.call('DEL', KEYS[2])\n" + std::string(script_body(Script::kReap));
  const std::string& dead = b.link->node_id();
  ReplyPtr reaped = redis_->command({"EVAL", reap, "6", std::string(NODES_KEY), alive_key(dead), node_rooms_key(dead),
                                     room_key("7777"), room_version_key("7777"), room_holders_key("7777"), dead,
                                     "tester", "7777"});
  ASSERT_TRUE(reaped && reaped->type == REDIS_REPLY_ARRAY && reaped->elements == 2);
  ASSERT_TRUE(a.events->wait([&] { return a.events->notice_count() >= before + 3; }));
  auto got = a.events->notices();
  got.erase(got.begin(), got.begin() + static_cast<long>(before));
  EXPECT_EQ(got, (std::vector<Notice>{left("7777", 2), joined("7777", 2), joined("7777", 3)}));
  EXPECT_TRUE(eventually([&] { return b.events->log_count("本节点心跳曾超时，已重新登记成员数=2") == 1; }));
  EXPECT_EQ(a.link->remote_members("7777"), 2u);
  EXPECT_EQ(stored_members("7777").size(), 3u);
  // b's own view of a never changed.
  EXPECT_EQ(b.events->notice_count(), 0u);
  EXPECT_EQ(b.link->remote_members("7777"), 1u);
}

// Redis restored from a snapshot taken before the last heartbeats (as
// Debian's configuration saves on shutdown): every heartbeat in it has
// expired. The first node back must not take that for death: a node that
// comes back within a TTL by the first node's own clock keeps its members.
TEST_F(ClusterLinkTest, RedisRestoredFromASnapshotReapsNoNodeThatComesBack) {
  char dir_template[] = "/tmp/pendra-snapshot-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  {
    RedisServer store({"--dir", dir, "--dbfilename", "dump.rdb"});
    FaultProxy proxy(store.port());
    ClusterTimings t = fast_timings();
    t.heartbeat_ttl = 2000ms;
    Node& a = add_node(store.url(), t);
    Node& b = add_node(proxy.url(), t);
    const std::string room = "9191";
    join(a, room, 1);
    join(b, room, 1);
    ASSERT_TRUE(eventually([&] { return a.link->remote_members(room) == 1; }));
    ReplyPtr saved = store.command({"SAVE"});
    ASSERT_TRUE(saved && saved->type == REDIS_REPLY_STATUS);

    proxy.accept(false);  // b stays away a while after Redis is back
    store.stop();
    std::this_thread::sleep_for(t.heartbeat_ttl + 300ms);  // the snapshot's heartbeats have run out
    store.start();
    ASSERT_TRUE(a.events->wait([&] { return a.events->log_count("Redis 连接已恢复") == 1; }));
    std::this_thread::sleep_for(800ms);
    proxy.accept(true);
    ASSERT_TRUE(b.events->wait([&] { return b.events->log_count("Redis 连接已恢复") == 1; }));
    std::this_thread::sleep_for(t.heartbeat_ttl + 500ms);

    EXPECT_EQ(a.events->log_count("已清理失联节点"), 0u);
    EXPECT_EQ(a.link->remote_members(room), 1u);
    std::set<std::string> stored;
    ReplyPtr keys = store.command({"HKEYS", room_key(room)});
    ASSERT_TRUE(keys && keys->type == REDIS_REPLY_ARRAY);
    for (std::size_t i = 0; i < keys->elements; ++i) stored.emplace(keys->element[i]->str, keys->element[i]->len);
    EXPECT_EQ(stored, (std::set<std::string>{member_key(a.link->node_id(), 1), member_key(b.link->node_id(), 1)}));
    for (auto& n : nodes_) n->link.reset();
  }
  std::filesystem::remove_all(dir);
}

// The subscriber connection stops delivering while it stays open (a
// middlebox dropped it without a word). The node notices within the stated
// bound (a heartbeat and the stall limit), says so, reconnects, and hears
// the other nodes again.
TEST_F(ClusterLinkTest, ASilentSubscriberIsNoticedAndReplaced) {
  FaultProxy proxy(redis_->port());
  ClusterTimings t = fast_timings();
  t.stall_timeout = 1000ms;
  Node& a = add_node(proxy.url(), t);
  Node& b = add_node();
  const std::string room = "3131";
  join(a, room, 1);
  std::optional<std::size_t> sub = proxy.find("-sub");
  ASSERT_TRUE(sub);
  proxy.stall(*sub, FaultProxy::Direction::kToClient);
  const auto stalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.events->wait(
      [&] { return a.events->log_count("Redis 连接已断开，仅转发本节点内的消息 原因=订阅连接无响应") == 1; },
      t.heartbeat_interval + t.stall_timeout + 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, t.heartbeat_interval + t.stall_timeout + 500ms);
  ASSERT_TRUE(a.events->wait([&] { return a.events->log_count("Redis 连接已恢复") == 1; }));
  join(b, room, 1);
  EXPECT_TRUE(a.events->wait([&] { return a.events->notices() == std::vector<Notice>{joined(room, 2)}; }));
}

// Frames sent to a node whose subscription is gone (it is down, and not yet
// found dead) reach nobody; the sender says so.
TEST_F(ClusterLinkTest, AFrameThatReachesNoSubscriberIsLogged) {
  FaultProxy proxy(redis_->port());
  Node& a = add_node();
  Node& b = add_node(proxy.url());
  const std::string room = "4141";
  join(a, room, 1);
  join(b, room, 1);
  ASSERT_TRUE(eventually([&] { return a.link->remote_members(room) == 1; }));
  proxy.accept(false);
  proxy.cut();
  ASSERT_TRUE(b.events->wait([&] { return b.events->log_count("Redis 连接已断开") == 1; }));
  ASSERT_TRUE(eventually([&] {
    ReplyPtr n = redis_->command({"PUBSUB", "NUMSUB", node_channel(b.link->node_id())});
    return n && n->elements == 2 && n->element[1]->integer == 0;
  }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.link->publish_frame(room, 1, std::make_shared<const std::string>("\x02x")));
  // One line a second at most: the three may be counted in one or two.
  auto unheard = [&] {
    int total = 0;
    const std::string prefix = "跨节点数据帧无人接收，已丢失 数量=";
    for (const std::string& line : a.events->log_lines()) {
      if (line.starts_with(prefix)) total += std::stoi(line.substr(prefix.size()));
    }
    return total;
  };
  EXPECT_TRUE(a.events->wait([&] { return unheard() == 3; }, 3s));
}

TEST_F(ClusterLinkTest, RedisRestartIsOneOutageAndEverythingIsRegisteredAgain) {
  Node& a = add_node();
  Node& b = add_node();
  const std::string room = "8080";
  join(a, room, 1);
  join(b, room, 1);
  join(b, room, 2);
  ASSERT_TRUE(eventually([&] { return a.link->remote_members(room) == 2 && b.link->remote_members(room) == 1; }));
  const std::size_t a_before = a.events->notice_count();
  const std::size_t b_before = b.events->notice_count();

  redis_->stop();
  for (Node* n : {&a, &b}) {
    ASSERT_TRUE(n->events->wait([&] { return n->events->log_count("Redis 连接已断开，仅转发本节点内的消息 原因=") == 1; }));
    EXPECT_FALSE(n->link->connected());
  }
  // Meanwhile: joins answered at once from the local view, frames refused.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(join(a, room, 2, 2s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(a.link->publish_frame(room, 1, std::make_shared<const std::string>("\x02x")));
  EXPECT_EQ(a.link->remote_members(room), 2u);  // still believed: the relay logs the refused frames
  leave(b, room, 2);                            // b2 leaves during the outage

  std::this_thread::sleep_for(300ms);  // a few failed attempts
  redis_->start();
  ASSERT_TRUE(a.events->wait([&] { return a.events->log_count("Redis 连接已恢复 已重新登记成员数=2") == 1; }));
  ASSERT_TRUE(b.events->wait([&] { return b.events->log_count("Redis 连接已恢复 已重新登记成员数=1") == 1; }));
  for (Node* n : {&a, &b}) {
    EXPECT_EQ(n->events->log_count("Redis 连接已断开"), 1u);
    EXPECT_EQ(n->events->log_count("Redis 连接已恢复"), 1u);
  }
  // The store holds exactly the members the relays hold.
  EXPECT_TRUE(eventually([&] {
    return stored_members(room) == std::set<std::string>{member_key(a.link->node_id(), 1),
                                                         member_key(a.link->node_id(), 2),
                                                         member_key(b.link->node_id(), 1)};
  }));
  // b1 heard at once that b2 left (the link was down, as on one node); b
  // hears of a2, the device that joined during the outage, once; a2, told
  // only of a's own members then, hears of b1 with the shared count (a
  // notice for a2 alone); a1 hears that b2 left once the grace period shows
  // it is not coming back; b1 and a1, known all along, are not announced
  // again.
  EXPECT_TRUE(eventually([&] { return a.link->remote_members(room) == 1 && b.link->remote_members(room) == 2; },
                         fast_timings().resync_grace + 3s));
  auto a_new = a.events->notices();
  a_new.erase(a_new.begin(), a_new.begin() + static_cast<long>(a_before));
  auto b_new = b.events->notices();
  b_new.erase(b_new.begin(), b_new.begin() + static_cast<long>(b_before));
  EXPECT_EQ(a_new, (std::vector<Notice>{joined(room, 3), left(room, 1)}));
  EXPECT_EQ(b_new, (std::vector<Notice>{left(room, 1), joined(room, 3)}));

  // Counts are right again, and frames pass again.
  expect_counts(join(b, room, 3), 3, 4);
  ASSERT_TRUE(a.link->publish_frame(room, 1, std::make_shared<const std::string>("\x02" "after")));
  EXPECT_TRUE(b.events->wait([&] { return b.events->frame_count() == 1; }));
}

TEST_F(ClusterLinkTest, UnreachableStoreAnswersJoinsAtOnceAndLogsOnce) {
  const std::uint16_t port = redis_->port();
  redis_->stop();
  Node& a = add_node("redis://127.0.0.1:" + std::to_string(port), fast_timings(), CLUSTER_QUEUE_LIMIT_BYTES, false);
  ASSERT_TRUE(a.events->wait([&] { return a.events->log_count("Redis 连接已断开") == 1; }));
  EXPECT_FALSE(join(a, "1234", 1, 1s).has_value());
  EXPECT_FALSE(a.link->publish_frame("1234", 1, std::make_shared<const std::string>("\x02x")));
  std::this_thread::sleep_for(1s);  // several attempts, no more lines
  EXPECT_EQ(a.events->log_lines().size(), 1u);
  EXPECT_TRUE(a.events->log_lines()[0].find("Connection refused") != std::string::npos) << a.events->log_lines()[0];

  redis_->start();
  ASSERT_TRUE(a.events->wait([&] { return a.events->log_count("Redis 连接已恢复 已重新登记成员数=1") == 1; }));
  EXPECT_EQ(stored_members("1234"), (std::set<std::string>{member_key(a.link->node_id(), 1)}));
}

// A store that stops answering: what waits for it stays within the budget
// (publish_frame says no beyond it), and when the store answers again, or
// the link is rebuilt after the stall, frames flow again.
TEST_F(ClusterLinkTest, StalledStoreRefusesFramesBeyondTheBudget) {
  constexpr std::uint64_t BUDGET = 2u << 20;
  Node& a = add_node(redis_->url(), fast_timings(), BUDGET);
  Node& b = add_node();
  join(a, "9999", 1);
  join(b, "9999", 1);
  ASSERT_TRUE(eventually([&] { return a.link->remote_members("9999") == 1; }));

  redis_->pause();
  std::uint64_t accepted = 0;
  bool refused = false;
  for (std::uint64_t seq = 0; seq < 2000 && !refused; ++seq) {
    auto frame = std::make_shared<const std::string>(make_frame(1, seq, 256u << 10));
    if (a.link->publish_frame("9999", 1, frame)) {
      ++accepted;
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << accepted << " frames of 256 KiB accepted";
  std::cout << accepted << " frames of 256 KiB accepted before the first refusal\n";
  redis_->resume();

  // Delivered frames are a prefix of what was sent, in order, whatever the
  // stall cost; then new frames pass.
  ASSERT_TRUE(eventually([&] { return a.link->connected(); }));
  bool marker_seen = false;
  for (int i = 0; i < 100 && !marker_seen; ++i) {
    a.link->publish_frame("9999", 2, std::make_shared<const std::string>(make_frame(2, i, 1)));
    marker_seen = b.events->wait([&] { return !b.events->frames().empty() &&
                                             frame_origin(b.events->frames().back().second).first == 2; },
                                 200ms);
  }
  EXPECT_TRUE(marker_seen);
  std::uint64_t expected = 0;
  for (const auto& [room, bytes] : b.events->frames()) {
    auto [sender, seq] = frame_origin(bytes);
    if (sender != 1) continue;
    EXPECT_EQ(seq, expected++);
  }
}

TEST_F(ClusterLinkTest, PasswordAndDatabaseFromTheUrl) {
  redis_.reset();
  redis_ = std::make_unique<RedisServer>(std::vector<std::string>{"--requirepass", "s3cr@t"});
  const std::string port = std::to_string(redis_->port());
  Node& a = add_node("redis://:s3cr%40t@127.0.0.1:" + port + "/3");
  Node& b = add_node("redis://default:s3cr@t@localhost:" + port + "/3");
  expect_counts(join(a, "4444", 1), 0, 1);
  expect_counts(join(b, "4444", 1), 1, 2);
  EXPECT_EQ(stored_members("4444", 3).size(), 2u);
  EXPECT_TRUE(stored_members("4444", 0).empty());

  Node& wrong = add_node("redis://:nope@127.0.0.1:" + port + "/3", fast_timings(), CLUSTER_QUEUE_LIMIT_BYTES, false);
  ASSERT_TRUE(wrong.events->wait([&] { return wrong.events->log_count("Redis 连接已断开") == 1; }));
  EXPECT_NE(wrong.events->log_lines()[0].find("WRONGPASS"), std::string::npos) << wrong.events->log_lines()[0];
  EXPECT_FALSE(join(wrong, "4444", 1, 1s).has_value());
  EXPECT_FALSE(wrong.link->connected());
}

}  // namespace
}  // namespace pendra::test
