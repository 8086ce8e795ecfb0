// Devices whose network disappears without a word (no FIN, no reset): the
// kernel's keepalive and user timeout on device sockets end their
// connections, and the usual teardown follows, with no timer in the server.
// The user timeout also ends a device that is there but has stopped reading
// while data waits for it.
//
// A device vanishes when a firewall rule drops every packet of its TCP
// connection, in both directions. So these tests change the firewall and run
// only inside a private network namespace: the ctest entry e2e_vanish makes
// one (tests/e2e/run_in_netns) and sets PENDRA_NETNS_TEST=1; elsewhere they
// are skipped. Every wait is bounded by the kernel's timers plus a margin.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/socket_options.h"
#include "tests/e2e/harness.h"

namespace pendra::test {
namespace {

const std::string kPeerLeft = R"({"action":"peer_left"})";

// The server's settings end an idle vanished device, and one with
// unacknowledged data or a closed window, after about 65 s
// (server/socket_options.h); the bounds leave room for a loaded machine and
// a sanitizer build.
constexpr auto IDLE_BOUND = std::chrono::seconds(200);
constexpr auto BUSY_BOUND = std::chrono::seconds(110);

constexpr const char* TABLE = "inet pendra_vanish";
// A second table, for losses that end: deleting it lets packets through
// again without touching the other rules.
constexpr const char* LAPSE_TABLE = "inet pendra_vanish_lapse";

// True when this process's network namespace has no interface but
// loopback, as a namespace made for the test has: firewall rules made here
// then touch no real network. (/proc/self/net follows the namespace of the
// reader, unlike /sys/class/net.)
bool in_private_network_namespace() {
  std::ifstream dev("/proc/self/net/dev");
  std::vector<std::string> names;
  std::string line;
  for (int n = 0; std::getline(dev, line); ++n) {
    if (n < 2) continue;  // two header lines
    std::size_t colon = line.find(':');
    std::size_t start = line.find_first_not_of(' ');
    if (colon == std::string::npos || start >= colon) return false;
    names.push_back(line.substr(start, colon - start));
  }
  return names == std::vector<std::string>{"lo"};
}

// Runs `nft -f -` on `script`; true when nft succeeded.
bool nft(const std::string& script) {
  FILE* pipe = ::popen("PATH=\"$PATH:/usr/sbin:/sbin\" nft -f -", "w");
  if (pipe == nullptr) return false;
  bool written = std::fputs(script.c_str(), pipe) >= 0;
  return ::pclose(pipe) == 0 && written;
}

// A table of its own with a filter chain on input and one on output,
// deleted with the object.
class DropTable {
 public:
  explicit DropTable(const char* table = TABLE) : table_(table) {
    made_ = nft(std::string("add table ") + table_ + "\n" +
                "add chain " + table_ + " in { type filter hook input priority 0; }\n" +
                "add chain " + table_ + " out { type filter hook output priority 0; }\n");
  }
  ~DropTable() { remove(); }
  DropTable(const DropTable&) = delete;
  DropTable& operator=(const DropTable&) = delete;
  bool made() const { return made_; }

  // From now on, every packet to or from local TCP port `port` is lost.
  bool drop_port(std::uint16_t port) {
    std::string p = std::to_string(port);
    std::string script;
    for (const char* chain : {" in", " out"}) {
      for (const char* side : {" tcp sport ", " tcp dport "}) {
        script += std::string("add rule ") + table_ + chain + side + p + " drop\n";
      }
    }
    return nft(script);
  }

  // Deletes the table: its ports' packets pass again.
  void remove() {
    if (made_) nft(std::string("delete table ") + table_ + "\n");
    made_ = false;
  }

 private:
  const char* table_;
  bool made_ = false;
};

// A room of two devices, the second of which is about to go quiet.
struct RoomOfTwo {
  std::string room;
  std::unique_ptr<WsClient> staying;
  std::unique_ptr<WsClient> quiet;
  std::string quiet_id;  // "#N", its connection number in the log
};

// The "#N" of the connection whose opening line names `client_port`.
std::string connection_id(ServerProcess& server, std::uint16_t client_port) {
  const std::string tail = " 连接建立 来源=127.0.0.1:" + std::to_string(client_port);
  auto opened = [&](const std::string& line) {
    return line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (!server.wait_for_log_count(opened, 1)) return "";
  for (const std::string& line : server.log_lines()) {
    if (opened(line)) return line.substr(0, line.size() - tail.size());
  }
  return "";
}

RoomOfTwo meet(ServerProcess& server, const std::string& room) {
  RoomOfTwo pair{room, std::make_unique<WsClient>(server.port()), nullptr, ""};
  pair.staying->send_text(join_json(room));
  if (pair.staying->read_text() != R"({"action":"joined","members":1,"role":"first"})")
    throw std::runtime_error("first join in " + room);
  pair.quiet = std::make_unique<WsClient>(server.port());
  pair.quiet_id = connection_id(server, pair.quiet->local_port());
  pair.quiet->send_text(join_json(room));
  if (pair.quiet->read_text() != R"({"action":"joined","members":2,"role":"member"})" ||
      pair.staying->read_text() != R"({"action":"peer_joined","members":2})")
    throw std::runtime_error("second join in " + room);
  return pair;
}

struct Outcome {
  std::string reply;       // what the staying device got
  double seconds = 0;      // from the drop to that reply
  bool left_logged = false;
  bool closed_logged = false;
};

// How the second device of a room goes quiet.
enum class Silence {
  vanished_idle,  // its packets are lost and nothing is sent to it
  vanished_busy,  // its packets are lost and frames are sent to it
  stalled,        // it is there but stops reading while frames are sent to it
  probe_lost,     // it is there, idle, but the first keepalive probe is lost
};

// Makes the pair's second device go quiet as `how` says. Waits for the
// staying device to hear that it left, and for the server's log lines.
Outcome vanish(ServerProcess& server, DropTable& table, RoomOfTwo& pair, Silence how, std::chrono::seconds bound) {
  if (how == Silence::probe_lost) {
    // Packets are lost from now until half-way between the first probe and
    // the next: the first probe (or its answer) is lost, the next gets
    // through. The staying device must hear nothing until the device would
    // have been ended had that one loss been fatal, and well beyond.
    DropTable lapse(LAPSE_TABLE);
    if (!lapse.made() || !lapse.drop_port(pair.quiet->local_port())) {
      throw std::runtime_error("nft could not add the drop rules");
    }
    const auto dropped = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(KEEPALIVE_IDLE + KEEPALIVE_INTERVAL / 2);
    lapse.remove();
    // (A read that times out leaves the client unable to read again, so
    // the waiting is a sleep; the caller then reads what came meanwhile.)
    std::this_thread::sleep_until(dropped + USER_TIMEOUT + 3 * KEEPALIVE_INTERVAL);
    Outcome out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count();
    return out;
  }
  if (how != Silence::stalled && !table.drop_port(pair.quiet->local_port())) {
    throw std::runtime_error("nft could not add the drop rules");
  }
  const auto dropped = std::chrono::steady_clock::now();
  if (how != Silence::vanished_idle) {
    // Frames it never acknowledges; for the stalled device more than the
    // kernel buffers on both sides hold, so that its window closes.
    const bool stalled = how == Silence::stalled;
    std::string frame(stalled ? 4u << 20 : 16u << 10, 'v');
    frame[0] = 0x02;
    for (int i = 0; i < (stalled ? 8 : 4); ++i) pair.staying->send_binary(frame);
  }
  Outcome out;
  try {
    out.reply = pair.staying->read_text(bound);
  } catch (const std::exception& e) {
    out.reply = std::string("nothing (") + e.what() + ")";
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count();
  if (out.reply != kPeerLeft) return out;
  const std::string masked = pair.room.substr(0, 2) + "**";
  out.left_logged = server.wait_for_log(pair.quiet_id + " 离开房间 房间=" + masked + " 剩余成员=1 已通知其他设备");
  // The quiet device sent one text message (its join) and nothing else.
  out.closed_logged = server.wait_for_log(pair.quiet_id + " 连接关闭 文本消息=1 密钥帧=0 数据帧=0 累计转发字节=0");
  return out;
}

// The cases run at once against one server, one room each, so that the
// test takes about as long as the slowest kernel timer.
TEST(VanishedDevice, IsEndedByTheKernelsTimers) {
  if (std::getenv("PENDRA_NETNS_TEST") == nullptr) {
    GTEST_SKIP() << "changes the firewall: run through the e2e_vanish ctest entry (a private network namespace)";
  }
  ASSERT_TRUE(in_private_network_namespace())
      << "PENDRA_NETNS_TEST is set, but this network namespace has interfaces other than loopback";
  DropTable table;
  ASSERT_TRUE(table.made()) << "nft could not make its table";
  auto server = ServerProcess::start();

  struct Case {
    const char* what;
    std::string room;
    Silence how;
    std::chrono::seconds bound;
  };
  const std::vector<Case> cases = {
      {"idle vanished", "5101", Silence::vanished_idle, IDLE_BOUND},
      {"vanished with unacknowledged data", "5202", Silence::vanished_busy, BUSY_BOUND},
      // Not vanished: its kernel answers every probe, but the window stays
      // closed, which the user timeout counts as well.
      {"connected but not reading", "5303", Silence::stalled, BUSY_BOUND},
      // Connected and idle; one keepalive probe, or its answer, is lost.
      // One lost packet must not end a device.
      {"idle with one probe lost", "5404", Silence::probe_lost, IDLE_BOUND},
  };
  std::vector<RoomOfTwo> pairs;
  for (const Case& c : cases) pairs.push_back(meet(*server, c.room));
  for (const RoomOfTwo& p : pairs) ASSERT_FALSE(p.quiet_id.empty()) << "no opening line for room " << p.room;

  // Let the devices' kernels acknowledge what the server last sent them
  // (a delayed ACK leaves within 200 ms): data still unacknowledged when the
  // packets start to be lost would make the idle case one with data in
  // flight.
  std::this_thread::sleep_for(500ms);

  std::vector<std::future<Outcome>> running;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    running.push_back(std::async(std::launch::async, vanish, std::ref(*server), std::ref(table), std::ref(pairs[i]),
                                 cases[i].how, cases[i].bound));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Outcome out = running[i].get();
    if (c.how == Silence::probe_lost) {
      // Both still served, and the staying device was told nothing.
      std::vector<WsClient::Message> told = pairs[i].staying->drain_until_pong();
      std::printf("[ vanished ] %s device %s: %s after %.1f s\n", c.what, pairs[i].quiet_id.c_str(),
                  told.empty() ? "still a member" : "left", out.seconds);
      std::fflush(stdout);
      EXPECT_TRUE(told.empty()) << c.what << ": the staying device was told " << told.front().data;
      EXPECT_TRUE(pairs[i].quiet->drain_until_pong().empty()) << c.what << ": the device itself";
      continue;
    }
    std::printf("[ vanished ] %s device %s: %s after %.1f s\n", c.what, pairs[i].quiet_id.c_str(),
                out.reply == kPeerLeft ? "ended" : "still a member", out.seconds);
    std::fflush(stdout);
    EXPECT_EQ(out.reply, kPeerLeft) << c.what;
    // (A client whose read timed out can read no more.)
    if (out.reply != kPeerLeft) continue;
    EXPECT_TRUE(out.left_logged) << c.what << ": no leave line for " << pairs[i].quiet_id;
    EXPECT_TRUE(out.closed_logged) << c.what << ": no closing summary for " << pairs[i].quiet_id;
    // The staying device is still served, and nothing else was queued for it.
    EXPECT_TRUE(pairs[i].staying->drain_until_pong().empty()) << c.what;
  }
}

}  // namespace
}  // namespace pendra::test
