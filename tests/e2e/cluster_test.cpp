// Rooms shared by several nodes, end to end: real pendra-server nodes with
// PENDRA_REDIS naming one redis-server of the test's own, devices spread
// over the nodes, and what every device receives checked exactly.
//
// Suite ClusterRooms runs on every topology, so the same checks hold one
// node to what a cluster must match. Suites Cluster and ClusterStartUp are
// about what only a cluster has: a node that dies, a store that goes away
// and comes back, and the node's start-up line about its store.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "tests/e2e/harness.h"

namespace pendra::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string frame(std::uint8_t kind, std::string_view rest) {
  return std::string(1, static_cast<char>(kind)) + std::string(rest);
}

// A broadcast frame that names its room, sender and sequence number, with
// filler of a length and content that follow from those, so a receiver can
// tell exactly which frame it holds and whether it is intact.
std::string numbered_frame(int room, int sender, int seq) {
  char head[48];
  std::snprintf(head, sizeof head, "room=%d sender=%d seq=%d|", room, sender, seq);
  std::mt19937 gen(static_cast<unsigned>(room * 100003 + sender * 1009 + seq));
  std::string filler((room + sender + seq) % 200, '\0');
  for (auto& c : filler) c = static_cast<char>(gen());
  return frame(0x02, head + filler);
}

// Which frame `bytes` is, read back from its head; nullopt when it is not
// one of numbered_frame()'s, or not intact.
struct FrameId {
  int room, sender, seq;
};
std::optional<FrameId> identify(const std::string& bytes) {
  FrameId id{};
  if (bytes.size() < 2 || std::sscanf(bytes.c_str() + 1, "room=%d sender=%d seq=%d|", &id.room, &id.sender, &id.seq) != 3) {
    return std::nullopt;
  }
  if (bytes != numbered_frame(id.room, id.sender, id.seq)) return std::nullopt;
  return id;
}

std::string room_code(int room) {
  char text[8];
  std::snprintf(text, sizeof text, "%04d", room);
  return text;
}

// Lines in which a node speaks of itself and its store: not about one of
// its connections ("#N ..." with N >= 1) but its own ("#0 ..." or no
// number), and naming Redis. These are the start-up line and the lines
// about the link to the store going away and coming back; lines about
// devices on other nodes name no store.
std::vector<std::string> store_lines(ServerProcess& node) {
  std::vector<std::string> out;
  for (const auto& line : node.stderr_lines()) {
    std::string body = strip_stamp(line).value_or(line);
    bool own = body.empty() || body[0] != '#' || body.rfind("#0 ", 0) == 0;
    if (own && body.find("Redis") != std::string::npos) out.push_back(body);
  }
  return out;
}

bool wait_for_store_lines(ServerProcess& node, std::size_t count, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (store_lines(node).size() < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Joins `devices` to `room` one after the other and reads what each must
// receive: its joined reply, counting every member before it, and one
// peer_joined for every member after it (in any order), then nothing else.
void join_in_turn(const std::vector<WsClient*>& devices, const std::string& room) {
  for (std::size_t i = 0; i < devices.size(); ++i) {
    devices[i]->send_text(join_json(room));
    EXPECT_EQ(devices[i]->read_text(), joined_json(static_cast<int>(i + 1), i == 0)) << "room " << room;
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    std::multiset<std::string> got, expected;
    for (std::size_t j = i + 1; j < devices.size(); ++j) {
      expected.insert(peer_joined_json(static_cast<int>(j + 1)));
      got.insert(devices[i]->read_text());
    }
    EXPECT_EQ(got, expected) << "room " << room << " member " << i;
    EXPECT_TRUE(devices[i]->drain_until_pong().empty()) << "room " << room << " member " << i;
  }
}

//------------------------------------------------------------------------------

class ClusterRooms : public DeploymentTest {};
INSTANTIATE_TEST_SUITE_P(, ClusterRooms, EVERY_TOPOLOGY, TopologyName());

// Reads until a binary message and returns it; the text messages before it
// are appended to `texts`.
std::string read_frame_keeping_texts(WsClient& device, std::vector<std::string>& texts) {
  for (;;) {
    auto m = device.read();
    if (m.binary) return m.data;
    texts.push_back(m.data);
  }
}

// Two devices on two nodes join a new room at the same moment, many times
// over: the joins must be counted in one order, so exactly one is first.
// As on one node, each device's notices may come before or after its own
// reply, and the later joiner may or may not hear of the earlier one (with
// the earlier one's count), depending on when the earlier one's notices go
// out.
TEST_P(ClusterRooms, ConcurrentFirstJoinsOnTwoNodesMakeExactlyOneFirst) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Devices 3r and 3r+1: on nodes 0 and 1 of a cluster.
    std::unique_ptr<WsClient> device[2] = {connect(3 * round), connect(3 * round + 1)};
    std::string room = room_code(6000 + round);
    std::latch start(2);
    std::vector<std::string> texts[2];
    auto join = [&](int i) {
      start.arrive_and_wait();
      try {
        device[i]->send_text(join_json(room));
        for (;;) {
          texts[i].push_back(device[i]->read_text());
          if (texts[i].back().find(R"("action":"joined")") != std::string::npos) return;
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "device " << i << ": " << e.what();
      }
    };
    std::thread t0([&] { join(0); });
    std::thread t1([&] { join(1); });
    t0.join();
    t1.join();

    int first = std::count(texts[0].begin(), texts[0].end(), joined_json(1, true)) == 1 ? 0 : 1;
    int second = 1 - first;
    try {
      // They share one room: a frame each way, sent as soon as both have
      // joined, arrives, and nothing else.
      std::string one = numbered_frame(round, 1, 0), two = numbered_frame(round, 2, 0);
      device[first]->send_binary(one);
      EXPECT_EQ(read_frame_keeping_texts(*device[second], texts[second]), one);
      device[second]->send_binary(two);
      EXPECT_EQ(read_frame_keeping_texts(*device[first], texts[first]), two);
      // The first must hear of the second; wait for that notice if it has
      // not come yet.
      if (std::count(texts[first].begin(), texts[first].end(), peer_joined_json(2)) == 0) {
        texts[first].push_back(device[first]->read_text());
      }
      for (int i : {0, 1}) {
        for (const auto& m : device[i]->drain_until_pong()) {
          EXPECT_FALSE(m.binary) << "device " << i << ": a frame nobody sent";
          texts[i].push_back(m.data);
        }
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "; the first (device " << first << ") got " << ::testing::PrintToString(texts[first])
                    << ", the second " << ::testing::PrintToString(texts[second]) << "\n"
                    << deployment().describe_logs();
      return;
    }

    using Texts = std::multiset<std::string>;
    EXPECT_EQ(Texts(texts[first].begin(), texts[first].end()), (Texts{joined_json(1, true), peer_joined_json(2)}));
    Texts later(texts[second].begin(), texts[second].end());
    EXPECT_TRUE(later == Texts{joined_json(2, false)} || later == (Texts{joined_json(2, false), peer_joined_json(1)}))
        << ::testing::PrintToString(texts[second]);
    if (HasFailure()) return;
  }
}

// 100 rooms of three, each room with a device on every node of a cluster;
// every device sends numbered frames. Each device must receive exactly the
// frames of its two room-mates, each sender's in order and intact, and not
// one frame of another room.
TEST_P(ClusterRooms, HundredRoomsOfThreeEachGetExactlyTheirOwnFrames) {
  constexpr int kRooms = 100, kPerRoom = 3, kFrames = 10;
  constexpr int kBase = 1000;  // room codes 1000..1099
  std::vector<std::unique_ptr<WsClient>> d;
  for (int i = 0; i < kRooms * kPerRoom; ++i) d.push_back(connect(i));
  for (int r = 0; r < kRooms; ++r) {
    std::vector<WsClient*> members;
    for (int k = 0; k < kPerRoom; ++k) members.push_back(d[r * kPerRoom + k].get());
    join_in_turn(members, room_code(kBase + r));
  }
  ASSERT_FALSE(HasFailure());

  // Sequence numbers outermost, so the senders of all rooms interleave.
  for (int seq = 0; seq < kFrames; ++seq) {
    for (int i = 0; i < kRooms * kPerRoom; ++i) d[i]->send_binary(numbered_frame(kBase + i / kPerRoom, i, seq));
  }
  for (int i = 0; i < kRooms * kPerRoom; ++i) {
    SCOPED_TRACE("device " + std::to_string(i) + " on node " + std::to_string(deployment().node_of(i)));
    int room = kBase + i / kPerRoom;
    std::map<int, int> next;  // sender -> next sequence number expected
    for (int k = 0; k < kPerRoom; ++k) {
      int sender = (i / kPerRoom) * kPerRoom + k;
      if (sender != i) next[sender] = 0;
    }
    for (int n = 0; n < (kPerRoom - 1) * kFrames; ++n) {
      auto m = d[i]->read();
      ASSERT_TRUE(m.binary) << "text instead of a frame: " << m.data;
      auto id = identify(m.data);
      ASSERT_TRUE(id.has_value()) << "a frame that was never sent, or altered, of " << m.data.size() << " bytes";
      ASSERT_EQ(id->room, room) << "a frame of another room, from device " << id->sender;
      ASSERT_TRUE(next.count(id->sender)) << "a frame from device " << id->sender;
      ASSERT_EQ(id->seq, next[id->sender]) << "from device " << id->sender << ": lost, repeated or reordered";
      ++next[id->sender];
    }
    EXPECT_TRUE(d[i]->drain_until_pong().empty());
  }
}

//------------------------------------------------------------------------------

// A node started with a store URL that carries a password says which store
// it uses without showing the password, prints the usual banner, and
// serves rooms through it.
TEST(ClusterStartUp, NamesTheStoreButNotItsPassword) {
  const std::string password = "pw-Zq8rT0p-secret";
  auto redis = RedisProcess::start({.port = std::nullopt, .password = password});
  auto node = ServerProcess::start({{"PENDRA_REDIS", redis->url()}});
  EXPECT_EQ(node->stdout_text(), "Pendra 中继服务已启动：0.0.0.0:" + std::to_string(node->port()) + "\n");
  std::string where = "127.0.0.1:" + std::to_string(redis->port());
  EXPECT_TRUE(node->wait_for_stderr(where)) << node->stderr_text();
  WsClient device(node->port());
  device.send_text(join_json("4321"));
  EXPECT_EQ(device.read_text(), joined_json(1, true));
  device.close();
  EXPECT_EQ(node->stderr_text().find(password), std::string::npos) << node->stderr_text();
}

class Cluster : public DeploymentTest {};
INSTANTIATE_TEST_SUITE_P(, Cluster, ::testing::Values(Topology::Cluster3), TopologyName());

// A node killed in the middle of traffic: within the bound its devices
// leave their rooms on the other nodes (one peer_left each), traffic
// between the survivors never stops, a room without members on the dead
// node notices nothing, and its devices reconnecting to another node go on
// in their rooms.
TEST_P(Cluster, AKilledNodesDevicesLeaveAndGoOnThroughAnotherNode) {
  // Room A (7100): devices 0, 1, 2 on nodes 0, 1, 2. Room B (7200):
  // devices 3, 4 on nodes 0 and 1.
  std::vector<std::unique_ptr<WsClient>> d;
  for (int i = 0; i < 5; ++i) d.push_back(connect(i));
  join_in_turn({d[0].get(), d[1].get(), d[2].get()}, "7100");
  join_in_turn({d[3].get(), d[4].get()}, "7200");
  ASSERT_FALSE(HasFailure());

  constexpr int kFrames = 1000;
  std::atomic<Clock::time_point> left_at{Clock::time_point{}};
  std::thread sender([&] {
    try {
      for (int seq = 0; seq < kFrames; ++seq) {
        d[0]->send_binary(numbered_frame(7100, 0, seq));
        std::this_thread::sleep_for(1ms);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "sender on node 0: " << e.what();
    }
  });
  // Device 1 gets every frame of device 0, in order, and one peer_left
  // somewhere among them.
  std::thread receiver([&] {
    try {
      int next = 0, lefts = 0;
      while (next < kFrames || lefts == 0) {
        auto m = d[1]->read(30s);
        if (!m.binary) {
          EXPECT_EQ(m.data, PEER_LEFT_JSON);
          if (++lefts == 1) left_at = Clock::now();
          continue;
        }
        if (m.data != numbered_frame(7100, 0, next)) {
          ADD_FAILURE() << "device 1: frame " << next << " lost, reordered or altered";
          return;
        }
        ++next;
      }
      EXPECT_EQ(lefts, 1);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "receiver on node 1: " << e.what();
    }
  });
  std::this_thread::sleep_for(300ms);
  Clock::time_point killed_at = Clock::now();
  deployment().node(2).kill_and_wait(SIGKILL);
  sender.join();
  receiver.join();
  EXPECT_EQ(d[0]->read_text(30s), PEER_LEFT_JSON);
  if (left_at.load() != Clock::time_point{}) {
    double seconds = std::chrono::duration<double>(left_at.load() - killed_at).count();
    RecordProperty("peer_left_after_node_death_ms", static_cast<int>(seconds * 1000));
    std::printf("peer_left reached node 1 %.2f s after node 2 was killed\n", seconds);
    EXPECT_LT(seconds, 20.0) << "members of a dead node must leave within the bound";
  }
  // The dead node's device lost its connection, after the frames that
  // reached it before.
  std::string ended;
  for (int n = 0; n <= kFrames && ended.empty(); ++n) {
    try {
      d[2]->read(5s);
    } catch (const std::runtime_error& e) {
      ended = e.what();
    }
  }
  EXPECT_FALSE(ended.empty() || ended.find("timed out") != std::string::npos) << ended;
  ASSERT_FALSE(HasFailure());

  // Room B had no member on the dead node: it goes on and hears nothing.
  for (int seq = 0; seq < 50; ++seq) d[3]->send_binary(numbered_frame(7200, 3, seq));
  for (int seq = 0; seq < 50; ++seq) EXPECT_EQ(d[4]->read_binary(), numbered_frame(7200, 3, seq));
  EXPECT_TRUE(d[3]->drain_until_pong().empty());
  EXPECT_TRUE(d[4]->drain_until_pong().empty());

  // Device 2 reconnects to node 0 and is back in room A.
  auto again = deployment().connect_to_node(0).ws;
  again->send_text(join_json("7100"));
  EXPECT_EQ(again->read_text(), joined_json(3, false));
  EXPECT_EQ(d[0]->read_text(), peer_joined_json(3));
  EXPECT_EQ(d[1]->read_text(), peer_joined_json(3));
  std::vector<WsClient*> room{d[0].get(), d[1].get(), again.get()};
  for (std::size_t s = 0; s < room.size(); ++s) {
    std::string bytes = numbered_frame(7100, 10 + static_cast<int>(s), 0);
    room[s]->send_binary(bytes);
    for (std::size_t r = 0; r < room.size(); ++r) {
      if (r != s) {
        EXPECT_EQ(room[r]->read_binary(), bytes) << "from " << s << " to " << r;
      }
    }
  }
  for (WsClient* device : room) EXPECT_TRUE(device->drain_until_pong().empty());
}

// The store stopped in the middle of traffic and started again, empty, on
// the same port. No device is disconnected; frames within a room whose
// members share a node keep flowing; each node says once that its link is
// gone and once that it is back; after that, frames cross nodes again.
TEST_P(Cluster, TheStoreGoingAwayAndComingBackDisconnectsNoDevice) {
  // Room L (7300): devices 0 and 3, both on node 0. Room X (7400): devices
  // 1, 2 and 6 on nodes 1, 2 and 0.
  std::map<int, std::unique_ptr<WsClient>> d;
  for (int i : {0, 3, 1, 2, 6}) d[i] = connect(i);
  join_in_turn({d[0].get(), d[3].get()}, "7300");
  join_in_turn({d[1].get(), d[2].get(), d[6].get()}, "7400");
  std::string before = numbered_frame(7400, 1, 0);
  d[1]->send_binary(before);
  EXPECT_EQ(d[2]->read_binary(), before);
  EXPECT_EQ(d[6]->read_binary(), before);
  ASSERT_FALSE(HasFailure());

  std::vector<std::size_t> baseline;
  for (std::size_t k = 0; k < 3; ++k) baseline.push_back(store_lines(deployment().node(k)).size());

  deployment().redis()->stop();
  // Within room L, on node 0 alone, frames go on flowing both ways.
  int seq = 0;
  for (; seq < 100; ++seq) {
    d[0]->send_binary(numbered_frame(7300, 0, seq));
    d[3]->send_binary(numbered_frame(7300, 3, seq));
  }
  for (int s = 0; s < seq; ++s) {
    EXPECT_EQ(d[3]->read_binary(), numbered_frame(7300, 0, s));
    EXPECT_EQ(d[0]->read_binary(), numbered_frame(7300, 3, s));
  }
  // One line per node about the lost link, and no more while it stays lost.
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(wait_for_store_lines(deployment().node(k), baseline[k] + 1, 20s))
        << "node " << k << " said nothing of its lost store\n"
        << deployment().describe_logs();
  }
  std::this_thread::sleep_for(3s);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(store_lines(deployment().node(k)).size(), baseline[k] + 1) << "node " << k << "\n"
                                                                          << deployment().describe_logs();
  }
  // Every device is still connected and answered.
  for (auto& [i, device] : d) EXPECT_NO_THROW(device->drain_until_pong()) << "device " << i;

  ASSERT_TRUE(deployment().redis()->restart());
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(wait_for_store_lines(deployment().node(k), baseline[k] + 2, 30s))
        << "node " << k << " said nothing of its store coming back\n"
        << deployment().describe_logs();
  }
  ASSERT_FALSE(HasFailure());

  // Cross-node frames flow again: device 1 sends probes until devices 2 and
  // 6 have one each (a probe sent before the nodes are registered again may
  // be dropped), then 100 frames that must all arrive, in order. Texts
  // (notices caused by the nodes registering again) are not judged here.
  std::atomic<int> probes_seen{0};
  constexpr int kAfter = 100;
  auto reader = [&](WsClient& device, int index) {
    try {
      bool saw_probe = false;
      int next = 0;
      while (next < kAfter) {
        auto m = device.read(30s);
        if (!m.binary) continue;
        auto id = identify(m.data);
        if (!id || id->room != 7400 || id->sender != 1) {
          ADD_FAILURE() << "device " << index << ": a frame that was never sent";
          return;
        }
        if (id->seq < 1000) {  // a probe
          if (next > 0) {
            ADD_FAILURE() << "device " << index << ": a probe after the frames that followed the probes";
            return;
          }
          if (!saw_probe) ++probes_seen;
          saw_probe = true;
          continue;
        }
        if (id->seq != 1000 + next) {
          ADD_FAILURE() << "device " << index << ": frame " << next << " lost or reordered";
          return;
        }
        ++next;
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "device " << index << ": " << e.what();
    }
  };
  std::thread r2([&] { reader(*d[2], 2); });
  std::thread r6([&] { reader(*d[6], 6); });
  auto deadline = Clock::now() + 30s;
  for (int probe = 1; probes_seen < 2 && Clock::now() < deadline && probe < 1000; ++probe) {
    d[1]->send_binary(numbered_frame(7400, 1, probe));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(probes_seen.load(), 2) << "frames did not cross nodes again after the store came back\n"
                                   << deployment().describe_logs();
  for (int n = 0; n < kAfter; ++n) d[1]->send_binary(numbered_frame(7400, 1, 1000 + n));
  r2.join();
  r6.join();

  // Still nobody disconnected, on any node.
  for (auto& [i, device] : d) {
    std::vector<WsClient::Message> rest;
    EXPECT_NO_THROW(rest = device->drain_until_pong()) << "device " << i;
    for (const auto& m : rest) EXPECT_FALSE(m.binary) << "device " << i << ": a frame nobody expected";
  }
  for (const auto& line : deployment().log_lines()) {
    EXPECT_EQ(line.find(" 连接关闭 "), std::string::npos) << line;
  }
}


//------------------------------------------------------------------------------
// One order per room under a slow store: each node reaches Redis through a
// FaultProxy of its own.

// Redis's replies to node 0 come 200 ms late. Y (node 0) and b (node 1) are
// in the room; X joins on node 0 and Y closes 50 ms later, while X's join
// waits for its reply. Redis ran X's join before Y's leave, so every device
// is told that order: X counts Y and then hears it go, like b.
TEST(ClusterOrder, AMemberLeavingWhileAJoinWaitsOnItsNodeIsHeardByTheJoiner) {
  Deployment deployment(Topology::Cluster3, true);
  auto y = deployment.connect_to_node(0).ws;
  auto b = deployment.connect_to_node(1).ws;
  join_in_turn({y.get(), b.get()}, "8100");
  ASSERT_FALSE(::testing::Test::HasFailure());

  deployment.proxy(0)->delay_replies(200ms);
  auto x = deployment.connect_to_node(0).ws;
  x->send_text(join_json("8100"));
  std::this_thread::sleep_for(50ms);
  y->close();

  // Two texts each, then nothing more.
  auto texts = [&](WsClient& device) {
    std::vector<std::string> got;
    try {
      while (got.size() < 2) got.push_back(device.read_text(5s));
      for (const auto& m : device.drain_until_pong()) got.push_back(m.data);
    } catch (const std::exception& e) {
      got.push_back(std::string("(") + e.what() + ")");
    }
    return got;
  };
  std::vector<std::string> at_x = texts(*x), at_b = texts(*b);
  EXPECT_EQ(at_x, (std::vector<std::string>{joined_json(3, false), PEER_LEFT_JSON}))
      << deployment.describe_logs();
  EXPECT_EQ(at_b, (std::vector<std::string>{peer_joined_json(3), PEER_LEFT_JSON}));
}


// Node 0 is cut off from Redis (a declared outage). Meanwhile c leaves on
// node 1, and X joins on node 0, answered from node 0's own devices. When
// the link is back, each device is brought to the shared room {a, b, X}: a,
// which knew c, hears it go; X, which knew nobody on node 1, hears of b
// (with the shared count) and of nobody leaving; b hears of X.
TEST(ClusterOrder, DevicesAnsweredDuringAnOutageAreBroughtToTheSharedRoom) {
  Deployment deployment(Topology::Cluster3, true);
  auto a = deployment.connect_to_node(0).ws;
  auto b = deployment.connect_to_node(1).ws;
  auto c = deployment.connect_to_node(1).ws;
  join_in_turn({a.get(), b.get(), c.get()}, "8200");
  ASSERT_FALSE(::testing::Test::HasFailure());

  const std::size_t lines = store_lines(deployment.node(0)).size();
  deployment.proxy(0)->accept(false);
  deployment.proxy(0)->cut();
  ASSERT_TRUE(wait_for_store_lines(deployment.node(0), lines + 1, 10s)) << deployment.describe_logs();

  c->close();
  EXPECT_EQ(b->read_text(), PEER_LEFT_JSON);
  auto x = deployment.connect_to_node(0).ws;
  x->send_text(join_json("8200"));
  EXPECT_EQ(x->read_text(), joined_json(2, false));  // node 0's own count
  EXPECT_EQ(a->read_text(), peer_joined_json(2));

  deployment.proxy(0)->accept(true);
  ASSERT_TRUE(wait_for_store_lines(deployment.node(0), lines + 2, 20s)) << deployment.describe_logs();
  EXPECT_EQ(b->read_text(), peer_joined_json(3));
  // The grace period for the other nodes to register again (12 s), then
  // what went is announced.
  EXPECT_EQ(a->read_text(20s), PEER_LEFT_JSON);
  std::vector<std::string> at_x;
  for (const auto& m : x->drain_until_pong()) at_x.push_back(m.data);
  EXPECT_EQ(at_x, std::vector<std::string>{peer_joined_json(3)}) << deployment.describe_logs();
  for (auto* d : {a.get(), b.get()}) EXPECT_TRUE(d->drain_until_pong().empty());
}

}  // namespace
}  // namespace pendra::test
