// Abuse over real sockets: clients that misbehave must only ever end their
// own connection, while everyone else's traffic continues intact; load,
// churn and exhaustion must leave nothing behind.
//
// Each test prints its measurements on lines starting with "[ figures  ]".

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/e2e/abuse_support.h"
#include "tests/e2e/harness.h"

namespace pendra::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kPeerLeft = R"({"action":"peer_left"})";
std::string peer_joined(int members) { return R"({"action":"peer_joined","members":)" + std::to_string(members) + "}"; }

template <class D>
long long ms(D d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::ostream& figures() { return std::cout << "[ figures  ] "; }

class Abuse : public ::testing::Test {
 protected:
  void SetUp() override { server = ServerProcess::start(); }

  std::unique_ptr<WsClient> member(const std::string& room, int id) {
    auto c = std::make_unique<WsClient>(server->port());
    EXPECT_TRUE(server->wait_for_log_prefix("#" + std::to_string(id) + " 连接建立").has_value());
    c->send_text(join_json(room));
    EXPECT_TRUE(server->wait_for_log_prefix("#" + std::to_string(id) + " 已通知").has_value());
    return c;
  }

  void expect_log(const std::string& line, std::chrono::milliseconds timeout = WAIT) {
    EXPECT_TRUE(server->wait_for_log(line, timeout)) << "missing: " << line << "\n" << server->stderr_text().substr(0, 6000);
  }

  std::size_t count_lines(const std::function<bool(const std::string&)>& pred) {
    auto lines = server->log_lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), pred));
  }

  // No task of the server died, and every stderr line is an event-log line.
  void expect_clean_stderr() {
    for (const auto& line : server->stderr_lines()) {
      EXPECT_TRUE(strip_stamp(line).has_value()) << "unstamped stderr line: " << line;
      EXPECT_EQ(line.find("异常终止"), std::string::npos) << line;
    }
  }

  std::unique_ptr<ServerProcess> server;
};

// A member that never reads while another floods the room with large frames:
// its queue must not grow without bound. The server ends that one connection
// once it holds more than the bound for it, and the reading member gets
// every frame.
TEST_F(Abuse, AStalledReaderIsCutOffAtTheQueueBoundAndOthersAreServed) {
  auto stalled = std::make_unique<WsClient>(server->port());
  // Keep the kernel from buffering much on the stalled side.
  stalled->stream().next_layer().set_option(net::socket_base::receive_buffer_size(4096));
  ASSERT_TRUE(server->wait_for_log_prefix("#1 连接建立").has_value());
  stalled->send_text(join_json("6666"));
  EXPECT_EQ(stalled->read_text(), R"({"action":"joined","members":1,"role":"first"})");
  auto sender = member("6666", 2);
  auto reader = member("6666", 3);
  for (auto* c : {sender.get(), reader.get()}) c->drain_until_pong();

  constexpr int kFrames = 48;  // 384 MiB in 8 MiB frames, well past the 256 MiB bound
  const std::string chunk(8u << 20, 'f');
  std::string flood_error;
  std::thread flood([&] {
    try {
      for (int i = 0; i < kFrames; ++i) sender->send_binary(std::string(1, '\x02') + std::to_string(i) + chunk);
    } catch (const std::exception& e) {
      flood_error = e.what();
    }
  });
  std::string read_error;
  int peer_left_seen = 0;  // the stalled member's, somewhere among the frames
  try {
    for (int i = 0; i < kFrames && read_error.empty(); ++i) {
      WsClient::Message m = reader->read(60s);
      if (!m.binary && m.data == R"({"action":"peer_left"})") {
        ++peer_left_seen;
        --i;
        continue;
      }
      const std::string& got = m.data;
      if (got.size() != 1 + std::to_string(i).size() + chunk.size() ||
          got.compare(1, std::to_string(i).size(), std::to_string(i)) != 0) {
        read_error = "frame " + std::to_string(i) + " differs";
      }
    }
  } catch (const std::exception& e) {
    read_error = e.what();
  }
  flood.join();
  ASSERT_EQ(flood_error, "");
  ASSERT_EQ(read_error, "");
  expect_log("#1 待发送数据积压超过上限，连接中断 上限字节数=268435456");
  expect_log("#1 离开房间 房间=66** 剩余成员=2 已通知其他设备");
  ASSERT_TRUE(server->wait_for_log_prefix("#1 连接关闭 文本消息=1 ").has_value());
  EXPECT_EQ(sender->drain_until_pong().size(), 1u);  // the peer_left
  EXPECT_EQ(peer_left_seen + reader->drain_until_pong().size(), 1u);
  // The memory the stalled member held is given back to the frames' owners.
  if (!kSanitizedBuild) {
    EXPECT_LT(rss_kib(server->pid()), 600u * 1024) << "server RSS after the cut";
  }
}

//------------------------------------------------------------------------------
// A device that breaks the protocol is told why in a close frame before its
// connection ends.
TEST_F(Abuse, ProtocolErrorsAreAnsweredWithTheirCloseCode) {
  struct Case {
    const char* what;
    std::string bytes;
    std::uint16_t code;
  };
  const std::vector<Case> cases = {
      {"unmasked frame", client_frame(FIN | OP_BINARY, "abc", false), 1002},
      {"reserved opcode", client_frame(FIN | 0x3, "abc"), 1002},
      {"text that is not UTF-8", client_frame(FIN | OP_TEXT, "\xC3\x28"), 1007},
      {"frame announcing 16 MiB + 1", frame_header(FIN | OP_BINARY, (16u << 20) + 1), 1009},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawWs offender(server->port());
    offender.send(c.bytes);
    auto close = offender.read_frame();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->first_byte, 0x88);
    ASSERT_EQ(close->payload.size(), 2u);
    EXPECT_EQ((std::uint8_t(close->payload[0]) << 8) | std::uint8_t(close->payload[1]), c.code);
    EXPECT_TRUE(offender.closed_by_server());
  }
  expect_clean_stderr();
  EXPECT_EQ(count_lines([](const std::string& l) { return l.find("收到关闭请求") != std::string::npos; }), 0u);
}

// Devices that announce the largest frame and send only a little of it: the
// server holds what has arrived, not what was announced (which would be
// 16 MiB for each of them), and serves everyone else meanwhile.
TEST_F(Abuse, AnnouncedButUnsentFramesCostOnlyWhatArrived) {
  constexpr int kDevices = 40;
  auto a = member("5151", 1);
  auto b = member("5151", 2);
  EXPECT_EQ(a->drain_until_pong().size(), 2u);
  EXPECT_EQ(b->drain_until_pong().size(), 1u);
  const std::uint64_t rss_before = rss_kib(server->pid());

  std::vector<std::unique_ptr<RawWs>> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(std::make_unique<RawWs>(server->port()));
    devices.back()->send(client_frame(FIN | OP_TEXT, join_json("5151")) + frame_header(FIN | OP_BINARY, 16u << 20) +
                         "\x02" + seeded_bytes(199, 9));
  }
  // Every device's join has been dealt with (the devices may join in any
  // order, and their numbers follow the order their tasks started), and
  // with it, mostly in the same read, the first bytes of its frame.
  EXPECT_TRUE(server->wait_for_log_count(
      [](const std::string& l) { return l.find(" 台设备：新设备加入") != std::string::npos; }, 2 + kDevices))
      << server->stderr_text().substr(0, 6000);
  const std::uint64_t rss_held = rss_kib(server->pid());
  figures() << kDevices << " devices each holding 200 bytes of an announced 16 MiB frame: server RSS "
            << rss_before << " KiB before, " << rss_held << " KiB meanwhile\n";
  if (!kSanitizedBuild) {
    EXPECT_LT(rss_held, rss_before + 16u * 1024) << "the server reserved memory for frames that never came";
  }

  // The members go on relaying (b first reads the notices of the joins).
  const std::string frame = std::string(1, '\x02') + "still relayed";
  a->send_binary(frame);
  WsClient::Message m = b->read();
  while (!m.binary) m = b->read();
  EXPECT_EQ(m.data, frame);
  devices.clear();
  for (int i = 0; i < kDevices; ++i) {
    ASSERT_TRUE(server->wait_for_log_prefix("#" + std::to_string(3 + i) + " 连接关闭 文本消息=1 密钥帧=0 数据帧=0 ")
                    .has_value());
  }
  expect_clean_stderr();
}

//------------------------------------------------------------------------------
// Many clients that connect and never send a request: each is closed by the
// HTTP stage's request deadline, not before, without a word in the log,
// while health checks go on being answered.

TEST_F(Abuse, IdleConnectionsAreClosedByTheRequestDeadlineWhileHealthChecksAnswer) {
  constexpr int kIdle = 1000;
  constexpr auto kDeadline = 15s;             // the HTTP stage's deadline for a request head
  constexpr auto kEarliest = kDeadline - 1s;  // clocks of two processes, rounding
  constexpr auto kSlack = 30s;                // beyond the deadline, for a loaded machine
  constexpr auto kHealthEvery = 500ms;
  if (!ensure_open_files(kIdle + 512)) GTEST_SKIP() << "RLIMIT_NOFILE hard limit is below " << kIdle + 512;
  server = ServerProcess::start();  // started again, with the raised limit
  const pid_t pid = server->pid();
  const std::size_t idle_fds = open_fds(pid);

  struct Idle {
    int fd = -1;
    Clock::time_point opened, closed;
    std::size_t bytes = 0;
  };
  std::vector<Idle> idle(kIdle);
  for (auto& c : idle) {
    c.fd = connect_loopback(server->port());
    ASSERT_GE(c.fd, 0) << std::strerror(errno);
    c.opened = Clock::now();
  }
  const auto all_opened = Clock::now();

  std::vector<std::chrono::milliseconds> health_delays;
  std::size_t open = kIdle, most_fds = 0;
  auto next_health = Clock::now();
  std::vector<pollfd> polled;
  while (open > 0 && Clock::now() < all_opened + kDeadline + kSlack) {
    most_fds = std::max(most_fds, open_fds(pid));
    if (Clock::now() >= next_health) {
      auto start = Clock::now();
      try {
        auto res = http_request(server->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(res.result_int(), 200);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "health check " << health_delays.size() << ": " << e.what();
      }
      health_delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
      next_health = Clock::now() + kHealthEvery;
    }
    polled.clear();
    std::vector<Idle*> who;
    for (auto& c : idle) {
      if (c.closed != Clock::time_point{}) continue;
      polled.push_back(pollfd{c.fd, POLLIN, 0});
      who.push_back(&c);
    }
    if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      char buf[512];
      ssize_t n = ::recv(polled[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        who[i]->bytes += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      who[i]->closed = Clock::now();  // end of stream or reset
      --open;
    }
  }
  for (auto& c : idle) ::close(c.fd);

  auto shortest = Clock::duration::max(), longest = Clock::duration::zero();
  std::size_t with_bytes = 0;
  for (const auto& c : idle) {
    if (c.closed == Clock::time_point{}) continue;
    shortest = std::min(shortest, c.closed - c.opened);
    longest = std::max(longest, c.closed - c.opened);
    if (c.bytes) ++with_bytes;
  }
  auto health = *std::max_element(health_delays.begin(), health_delays.end());
  figures() << kIdle << " idle connections opened in " << ms(all_opened - idle[0].opened)
            << " ms; server descriptors idle " << idle_fds << ", most " << most_fds << "; closed after "
            << ms(shortest) << ".." << ms(longest) << " ms; " << health_delays.size()
            << " health checks, slowest " << health.count() << " ms\n";

  EXPECT_EQ(open, 0u) << "idle connections still open " << ms(kDeadline + kSlack) << " ms after the last was opened";
  EXPECT_GE(shortest, kEarliest) << "an idle connection was closed before the request deadline";
  EXPECT_EQ(with_bytes, 0u) << "the server answered connections that never sent a request";
  if (all_opened - idle[0].opened < kDeadline / 2) {
    EXPECT_GE(most_fds, idle_fds + kIdle) << "the server never held all the idle connections at once";
  }
  EXPECT_GE(health_delays.size(), 10u);
  EXPECT_LT(health, 5s) << "a health check waited behind the idle connections";
  EXPECT_EQ(server->stderr_text(), "");  // dropped silently
  // Every descriptor is given back.
  for (auto until = Clock::now() + WAIT; open_fds(pid) > idle_fds && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(open_fds(pid), idle_fds);
}

//------------------------------------------------------------------------------
// Devices that break the WebSocket protocol or its limits, or vanish in the
// middle of a frame. Each offender joins the room of two healthy members and
// then misbehaves: only its own connection ends, with the usual teardown and
// no close request logged, and the two others go on relaying.

struct Offence {
  std::string name;
  std::string bytes;               // written after the join
  bool join_with_upgrade = false;  // the join frame and `bytes` ride in the upgrade request's write
  bool reset = false;              // then the connection is reset instead of left open
  std::string relayed = "";        // a whole frame in `bytes` ahead of the offence, relayed before it
};

std::vector<Offence> offences() {
  const std::string join = client_frame(FIN | OP_TEXT, join_json("4242"));
  const std::string data = std::string(1, '\x02') + seeded_bytes(999, 5);
  const std::string big_frame = frame_header(FIN | OP_BINARY, (16u << 20) + 1) + seeded_bytes(1000, 6);
  // Exactly 64 MiB in four fragments of the largest frame, then one byte more.
  const std::string quarter((16u << 20) - 1, 'q');
  std::string over_64 = client_frame(OP_BINARY, "\x02" + quarter);
  for (int i = 0; i < 3; ++i) over_64 += client_frame(OP_CONTINUATION, "q" + quarter);
  over_64 += client_frame(FIN | OP_CONTINUATION, "!");
  std::string mid_frame = client_frame(FIN | OP_BINARY, data);
  mid_frame.resize(mid_frame.size() / 2);

  return {
      {"random bytes after the upgrade", seeded_bytes(4096, 1)},
      {"random bytes in the upgrade request's own write", join + seeded_bytes(4096, 2), true},
      {"reset in the middle of a frame", mid_frame, false, true},
      {"unmasked frame", client_frame(FIN | OP_BINARY, data, false)},
      {"text that is not UTF-8", client_frame(FIN | OP_TEXT, "\xC3\x28")},
      {"text whose UTF-8 breaks across fragments",
       client_frame(OP_TEXT, "ok \xE4\xB8") + client_frame(FIN | OP_CONTINUATION, "\x28")},
      // Its last fragment is empty, so the broken character is only found at
      // the message's end; the valid text behind it must not be read.
      {"text ending inside a character, an empty last fragment, then valid text",
       client_frame(OP_TEXT, "ok \xE4\xB8") + client_frame(FIN | OP_CONTINUATION, "") +
           client_frame(FIN | OP_TEXT, R"({"action":"ping"})")},
      {"frame announcing 16 MiB + 1", big_frame},
      // Whatever arrived complete before the offence is still dealt with, also
      // when the offence comes in the same read.
      {"frame announcing 16 MiB + 1 right behind the join, in the upgrade request's own write", join + big_frame,
       true},
      {"a frame and then one announcing 16 MiB + 1, in one write", client_frame(FIN | OP_BINARY, data) + big_frame,
       false, false, data},
      {"a frame and then an unmasked one, in one write",
       client_frame(FIN | OP_BINARY, data) + client_frame(FIN | OP_BINARY, data, false), false, false, data},
      // These bytes break the protocol at once (reserved bits), and read on as
      // frame headers they announce an absurd length a few headers later.
      {"a frame and then random bytes, in one write", client_frame(FIN | OP_BINARY, data) + seeded_bytes(4096, 3),
       false, false, data},
      {"continuation announcing 16 MiB + 1",
       client_frame(OP_BINARY, "\x02" + seeded_bytes(99, 7)) + frame_header(FIN | OP_CONTINUATION, (16u << 20) + 1)},
      {"64-bit length with its top bit set", frame_header(FIN | OP_BINARY, 0x8000000000000005ull) + "abcde"},
      {"message over 64 MiB", over_64},
      {"reserved bit without an extension", client_frame(FIN | RSV1 | OP_BINARY, data)},
      {"reserved opcode", client_frame(FIN | 0x3, data)},
      {"continuation without a message", client_frame(FIN | OP_CONTINUATION, data)},
      {"new message inside a fragmented one", client_frame(OP_BINARY, data) + client_frame(FIN | OP_BINARY, data)},
      {"ping of 126 bytes", client_frame(FIN | OP_PING, std::string(126, 'p'))},
      {"fragmented ping", client_frame(OP_PING, "p")},
  };
}

TEST_F(Abuse, MisbehavingDevicesEndOnlyTheirOwnConnection) {
  auto a = member("4242", 1);
  auto b = member("4242", 2);
  EXPECT_EQ(a->drain_until_pong().size(), 2u);  // joined, peer_joined
  EXPECT_EQ(b->drain_until_pong().size(), 1u);  // joined

  int round = 0;
  for (const Offence& offence : offences()) {
    SCOPED_TRACE(offence.name);
    ++round;
    const std::string join = client_frame(FIN | OP_TEXT, join_json("4242"));
    auto offender = offence.join_with_upgrade ? std::make_unique<RawWs>(server->port(), offence.bytes, false)
                                              : std::make_unique<RawWs>(server->port());
    const std::string label = conn_label(*server, offender->local_port());
    ASSERT_FALSE(label.empty());
    if (!offence.join_with_upgrade) {
      offender->send(join);
      auto reply = offender->read_frame();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->payload, R"({"action":"joined","members":3,"role":"member"})");
      try {
        offender->send(offence.bytes);
      } catch (const std::exception&) {
        // the server may end the connection before everything is written
      }
    }
    if (offence.reset) offender->reset();

    const std::size_t frames = offence.relayed.empty() ? 0 : 1;
    expect_log(label + " 离开房间 房间=42** 剩余成员=2 已通知其他设备");
    expect_log(label + " 连接关闭 文本消息=1 密钥帧=0 数据帧=" + std::to_string(frames) +
               " 累计转发字节=" + std::to_string(offence.relayed.size()));
    if (!offence.reset) {
      EXPECT_TRUE(offender->closed_by_server()) << "the offender's socket stays open";
    }
    std::vector<std::string> expected{peer_joined(3)};
    if (frames) expected.push_back("binary: the frame ahead of the offence");
    expected.push_back(kPeerLeft);
    for (auto* c : {a.get(), b.get()}) {
      std::vector<std::string> got;
      for (const auto& m : c->drain_until_pong()) {
        got.push_back(!m.binary                    ? m.data
                      : m.data == offence.relayed ? "binary: the frame ahead of the offence"
                                                  : "binary: " + std::to_string(m.data.size()) + " other bytes");
      }
      EXPECT_EQ(got, expected);
    }
    // The healthy members carry on, in both directions, byte for byte.
    const std::string there = "\x02" + seeded_bytes(3000, 100 + round);
    const std::string back = "\x01" + seeded_bytes(70000, 200 + round);
    a->send_binary(there);
    b->send_binary(back);
    EXPECT_TRUE(b->read_binary() == there);
    EXPECT_TRUE(a->read_binary() == back);
    for (auto* c : {a.get(), b.get()}) EXPECT_TRUE(c->drain_until_pong().empty());
  }
  EXPECT_EQ(count_lines([](const std::string& l) { return l.find(" 收到关闭请求") != std::string::npos; }), 0u);
  expect_clean_stderr();
}

//------------------------------------------------------------------------------
// Churn: devices join rooms, announce, relay broadcast, key and directed
// frames, and leave (close, drop after reading, or drop at once) at random
// for a while, from several threads. Afterwards every frame that had to reach
// a member did so exactly once and in its sender's order, no frame went where
// it must not, every room is gone, and the server is back near its idle
// memory and descriptors.
//
// What "had to reach" means, given that joins and relays interleave: all
// events get stamps from one atomic clock. A receiver is surely in the room
// from its joined reply on, and surely gets everything queued for it before
// the pong of its last completed drain (a ping it sent and whose pong came
// back). A frame is surely relayed after its send began and before the pong
// of its sender's next drain (the "ack"). So a frame must reach a receiver
// when receiver.joined < frame.sent and frame.acked < receiver.last_drain.
// A directed frame must also name the receiver's identity, or the receiver
// must surely have none at the time (its announce sent after the ack).

namespace churn {

constexpr int kThreads = 8;
constexpr int kDevicesPerThread = 25;  // 200 devices
constexpr int kRooms = 50;
constexpr auto kRunFor = 30s;
constexpr auto kStepPause = 1ms;       // between two actions of one thread
constexpr int kLeavePercent = 4;       // of a connected device's actions
constexpr int kAnnouncePercent = 70;   // of joins; the rest stay unconfirmed
constexpr int kIdentities = 3;         // identities shared by the devices
constexpr unsigned kSeed = 20240501;
constexpr std::uint64_t kRssMarginKib = 16 * 1024;  // a few KiB kept for each of the run's thousands of connections would pass it
constexpr std::uint64_t kNever = ~std::uint64_t{0};

std::string room_code(int i) { return std::to_string(3000 + i); }

constexpr std::uint8_t kDirected = 0x03;

// The seq-th frame of a life: its kind, target and filler follow from
// (life, seq), so a receiver can rebuild it and compare every byte.
struct Planned {
  std::uint8_t kind;
  int target = -1;  // identity index of a directed frame
  std::string bytes;
};

Planned planned_frame(std::uint32_t life, std::uint32_t seq) {
  std::seed_seq seeds{kSeed, life, seq};
  std::mt19937 gen(seeds);
  unsigned r = gen() % 100;
  Planned p{static_cast<std::uint8_t>(r < 15 ? 0x01 : r < 60 ? 0x02 : r < 90 ? kDirected : 0x07)};
  p.bytes.push_back(static_cast<char>(p.kind));
  if (p.kind == kDirected) {
    p.target = static_cast<int>(gen() % kIdentities);
    p.bytes += identity_bytes(static_cast<std::uint8_t>(0xA0 + p.target), 0x5A);
  }
  for (std::uint32_t v : {life, seq}) {
    for (int i = 3; i >= 0; --i) p.bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  p.bytes.resize(p.bytes.size() + gen() % 1500);
  for (std::size_t i = p.bytes.size() - 1; p.bytes[i] == 0 && i > 40; --i) p.bytes[i] = static_cast<char>(gen());
  return p;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_id(const std::string& f) {
  if (f.empty()) return std::nullopt;
  std::size_t at = static_cast<std::uint8_t>(f[0]) == kDirected ? 33 : 1;
  if (f.size() < at + 8) return std::nullopt;
  std::uint32_t v[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < 4; ++i) v[k] = (v[k] << 8) | static_cast<std::uint8_t>(f[at + 4 * k + i]);
  }
  return std::make_pair(v[0], v[1]);
}

// One connection of a device, from connect to leave.
struct Life {
  enum class End { Close, ReadThenDrop, Drop };
  std::uint32_t id = 0;
  std::string room;
  std::uint64_t joined = kNever;
  int identity = -1;
  std::uint64_t announce_sent = kNever, announced = kNever;
  std::uint64_t last_drain = 0;
  struct Sent {
    std::uint64_t at, acked = kNever;
    std::uint8_t kind;
    int target;
  };
  std::vector<Sent> sent;
  std::size_t unacked_from = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> received;  // (sender life, seq), in arrival order
  End end = End::Close;
};

struct ChurnRun {
  std::uint16_t port;
  std::atomic<std::uint64_t> clock{1};
  std::atomic<std::uint64_t> steps{0};
  std::mutex mutex;
  std::vector<std::unique_ptr<Life>> lives;
  std::vector<std::string> faults;

  std::uint64_t tick() { return clock.fetch_add(1); }
  Life* new_life(std::string room) {
    std::lock_guard<std::mutex> lock(mutex);
    lives.push_back(std::make_unique<Life>());
    lives.back()->id = static_cast<std::uint32_t>(lives.size());
    lives.back()->room = std::move(room);
    return lives.back().get();
  }
  void fault(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (faults.size() < 20) faults.push_back(what);
  }
};

// Drives a handful of devices from one thread with blocking calls, each
// bounded by the harness's waits.
class Driver {
 public:
  Driver(ChurnRun& run, unsigned seed) : run_(run), rng_(seed), devices_(kDevicesPerThread) {}

  void operator()(Clock::time_point until) {
    try {
      while (Clock::now() < until) {
        Device& d = devices_[rng_() % devices_.size()];
        if (!d.ws) {
          start(d);
        } else if (unsigned r = rng_() % 100; r < kLeavePercent) {
          leave(d, static_cast<Life::End>(rng_() % 3));
        } else if (r < 55) {
          send_frames(d, 1 + static_cast<int>(rng_() % 3));
        } else {
          drain(d);
        }
        run_.steps.fetch_add(1);
        std::this_thread::sleep_for(kStepPause);
      }
      for (auto& d : devices_) {
        if (d.ws) leave(d, Life::End::Close);
      }
    } catch (const std::exception& e) {
      run_.fault(std::string("a device driver stopped: ") + e.what());
      for (auto& d : devices_) {
        if (d.ws) d.ws->drop();
      }
    }
  }

 private:
  struct Device {
    std::unique_ptr<WsClient> ws;
    Life* life = nullptr;
  };

  void take(Device& d, const WsClient::Message& m) {
    if (m.binary) {
      auto id = frame_id(m.data);
      if (!id || planned_frame(id->first, id->second).bytes != m.data) {
        run_.fault("life " + std::to_string(d.life->id) + " received " + std::to_string(m.data.size()) +
                   " bytes that no device sent");
        return;
      }
      d.life->received.push_back(*id);
    } else if (m.data != kPeerLeft && m.data.rfind(R"({"action":"peer_joined","members":)", 0) != 0) {
      run_.fault("life " + std::to_string(d.life->id) + " received the text " + m.data);
    }
  }

  void start(Device& d) {
    d.life = run_.new_life(room_code(static_cast<int>(rng_() % kRooms)));
    d.ws = std::make_unique<WsClient>(run_.port);
    d.ws->send_text(join_json(d.life->room));
    for (;;) {
      WsClient::Message m = d.ws->read();
      if (!m.binary && m.data.rfind(R"({"action":"joined",)", 0) == 0) break;
      take(d, m);
    }
    d.life->joined = run_.tick();
    if (rng_() % 100 < kAnnouncePercent) {
      d.life->identity = static_cast<int>(rng_() % kIdentities);
      d.life->announce_sent = run_.tick();
      d.ws->send_text(announce_json(hex_identity(static_cast<std::uint8_t>(0xA0 + d.life->identity), 0x5A)));
      drain(d);
    }
  }

  void drain(Device& d) {
    Life& l = *d.life;
    std::uint64_t before = run_.tick();
    std::vector<WsClient::Message> got = d.ws->drain_until_pong();
    std::uint64_t after = run_.tick();
    for (const auto& m : got) take(d, m);
    for (; l.unacked_from < l.sent.size(); ++l.unacked_from) l.sent[l.unacked_from].acked = after;
    if (l.announce_sent != kNever && l.announced == kNever) l.announced = after;
    l.last_drain = before;
  }

  void send_frames(Device& d, int n) {
    for (int i = 0; i < n; ++i) {
      Life& l = *d.life;
      Planned p = planned_frame(l.id, static_cast<std::uint32_t>(l.sent.size()));
      l.sent.push_back({run_.tick(), kNever, p.kind, p.target});
      d.ws->send_binary(p.bytes);
    }
  }

  void leave(Device& d, Life::End how) {
    d.life->end = how;
    if (how != Life::End::Drop) drain(d);
    if (how == Life::End::Close) {
      d.ws->close();
    } else {
      d.ws->drop();
    }
    d.ws.reset();
    d.life = nullptr;
  }

  ChurnRun& run_;
  std::mt19937 rng_;
  std::vector<Device> devices_;
};

struct Verdict {
  std::uint64_t frames_sent = 0, frames_received = 0, deliveries_due = 0;
  std::uint64_t missing = 0, repeated_or_reordered = 0, misrouted = 0;
  std::vector<std::string> examples;
  void example(std::string text) {
    if (examples.size() < 10) examples.push_back(std::move(text));
  }
};

Verdict check(const std::vector<std::unique_ptr<Life>>& lives) {
  Verdict v;
  std::map<std::string, std::vector<const Life*>> by_room;
  for (const auto& l : lives) {
    by_room[l->room].push_back(l.get());
    v.frames_sent += l->sent.size();
    v.frames_received += l->received.size();
  }
  auto life = [&](std::uint32_t id) -> const Life* { return id >= 1 && id <= lives.size() ? lives[id - 1].get() : nullptr; };
  for (const auto& [room, members] : by_room) {
    for (const Life* r : members) {
      std::map<std::uint32_t, std::int64_t> last_seq;
      std::set<std::pair<std::uint32_t, std::uint32_t>> got;
      for (const auto& [sid, seq] : r->received) {
        std::string what = "frame " + std::to_string(sid) + "/" + std::to_string(seq) + " at life " + std::to_string(r->id);
        auto [it, fresh] = last_seq.try_emplace(sid, -1);
        if (!got.insert({sid, seq}).second || static_cast<std::int64_t>(seq) <= it->second) {
          ++v.repeated_or_reordered;
          v.example(what + ": again or out of order");
        }
        it->second = seq;
        const Life* s = life(sid);
        if (!s || sid == r->id || s->room != r->room || seq >= s->sent.size()) {
          ++v.misrouted;
          v.example(what + ": from itself, another room, or never sent");
          continue;
        }
        const Life::Sent& f = s->sent[seq];
        if (f.kind == kDirected && r->identity >= 0 && r->announced < f.at && r->identity != f.target) {
          ++v.misrouted;
          v.example(what + ": directed to another identity");
        }
      }
      for (const Life* s : members) {
        if (s == r) continue;
        for (std::uint32_t seq = 0; seq < s->sent.size(); ++seq) {
          const Life::Sent& f = s->sent[seq];
          if (!(r->joined < f.at && f.acked < r->last_drain)) continue;
          if (f.kind == kDirected) {
            bool due;
            if (r->identity >= 0 && r->announced < f.at) {
              due = r->identity == f.target;
            } else if (r->identity < 0 || r->announce_sent > f.acked) {
              due = true;  // surely unconfirmed when the frame was relayed
            } else {
              continue;    // the announce and the frame crossed: either way is right
            }
            if (!due) continue;
          }
          ++v.deliveries_due;
          if (!got.count({s->id, seq})) {
            ++v.missing;
            v.example("frame " + std::to_string(s->id) + "/" + std::to_string(seq) + " never reached life " +
                      std::to_string(r->id));
          }
        }
      }
    }
  }
  return v;
}

}  // namespace churn

TEST_F(Abuse, ChurnDeliversEveryFrameOnceInOrderAndLeavesNothingBehind) {
  using namespace churn;
  // Each client holds a socket and its own event loop's descriptors.
  if (!ensure_open_files(4096)) GTEST_SKIP() << "RLIMIT_NOFILE hard limit is below 4096";
  const pid_t pid = server->pid();
  // Idle: after one device has come and gone, so lazily built things exist.
  {
    WsClient warm(server->port());
    warm.send_text(join_json("0000"));
    warm.read_text();
    warm.close();
    ASSERT_TRUE(server->wait_for_log_prefix("#1 连接关闭").has_value());
  }
  const std::uint64_t idle_rss = rss_kib(pid);
  // The closing summary is written when the connection ends; its socket
  // goes once the peer has closed its side too, a moment later.
  std::size_t idle_fds = open_fds(pid);
  for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    idle_fds = std::min(idle_fds, open_fds(pid));
  }

  ChurnRun run;
  run.port = server->port();
  std::atomic<bool> sampling{true};
  std::uint64_t peak_rss = idle_rss;
  std::size_t peak_fds = idle_fds;
  std::thread sampler([&] {
    while (sampling) {
      peak_rss = std::max(peak_rss, rss_kib(pid));
      peak_fds = std::max(peak_fds, open_fds(pid));
      std::this_thread::sleep_for(250ms);
    }
  });
  const auto began = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&run, t, until = began + kRunFor] { Driver(run, kSeed + t)(until); });
  }
  for (auto& t : threads) t.join();
  const auto churned = Clock::now() - began;
  sampling = false;
  sampler.join();
  for (const auto& f : run.faults) ADD_FAILURE() << f;
  ASSERT_TRUE(run.faults.empty());

  const std::size_t lives = run.lives.size();
  auto has = [](const char* word) { return [word](const std::string& l) { return l.find(word) != std::string::npos; }; };
  ASSERT_TRUE(server->wait_for_log_count(has(" 连接关闭 "), lives + 1, 60s)) << "not every connection was torn down";

  Verdict v = check(run.lives);
  std::size_t closes = static_cast<std::size_t>(std::count_if(
      run.lives.begin(), run.lives.end(), [](const auto& l) { return l->end == Life::End::Close; }));
  figures() << kThreads * kDevicesPerThread << " devices in " << kRooms << " rooms for " << ms(churned) << " ms: "
            << run.steps.load() << " actions, " << lives << " connections, " << v.frames_sent << " frames sent, "
            << v.frames_received << " received, " << v.deliveries_due << " deliveries due; server descriptors idle "
            << idle_fds << ", most " << peak_fds << "\n";
  for (const auto& e : v.examples) ADD_FAILURE() << e;
  EXPECT_EQ(v.missing, 0u);
  EXPECT_EQ(v.repeated_or_reordered, 0u);
  EXPECT_EQ(v.misrouted, 0u);
  EXPECT_GT(v.deliveries_due, v.frames_sent) << "the run checked too little to mean anything";

  // The log agrees: one leave per joined connection, a close request for
  // each closing handshake and for nothing else, and no task died.
  EXPECT_EQ(count_lines(has(" 离开房间 ")), lives + 1);
  EXPECT_EQ(count_lines(has(" 收到关闭请求")), closes + 1);
  expect_clean_stderr();

  // Every room is gone: the first device in each is first again.
  for (int i = 0; i < kRooms; ++i) {
    WsClient c(server->port());
    c.send_text(join_json(room_code(i)));
    EXPECT_EQ(c.read_text(), R"({"action":"joined","members":1,"role":"first"})") << "room " << room_code(i);
    c.close();
  }
  ASSERT_TRUE(server->wait_for_log_count(has(" 连接关闭 "), lives + 1 + kRooms, 30s));

  for (auto until = Clock::now() + WAIT; open_fds(pid) > idle_fds && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(open_fds(pid), idle_fds);
  const std::uint64_t after_rss = rss_kib(pid);
  figures() << "server RSS idle " << idle_rss << " KiB, peak " << peak_rss << " KiB, after " << after_rss << " KiB\n";
  if (!kSanitizedBuild) {
    EXPECT_LE(after_rss, idle_rss + kRssMarginKib);
  }
}

//------------------------------------------------------------------------------
// A member that stops reading while another floods the room with small
// frames: the reading member keeps getting them with little delay, and the
// stalled one, once it reads again, finds every frame waiting for it.

TEST_F(Abuse, AStalledMemberDoesNotDelayTheOthers) {
  constexpr std::size_t kFrameBytes = 2048;
  constexpr int kBurst = 25;               // frames per burst
  constexpr auto kBurstPause = 10ms;       // about 2500 frames a second
  constexpr auto kFloodFor = 6s;
  constexpr std::uint32_t kMaxFrames = 20000;
  // Only head-of-line blocking goes past this (sanitizer builds run several
  // times slower).
  const auto kDelayBound = kSanitizedBuild ? 5s : 1s;
  constexpr std::uint32_t kEnd = 0xFFFFFFFF;

  // The stalled member keeps its socket's usual buffers: the kernel holds a
  // little of the flood for it and the rest queues in the server. (A receive
  // buffer shrunk to a few KiB would starve it afterwards: the sender's
  // segments stay larger than the window it advertises, and the backlog
  // would trickle out with the kernel's window probes.)
  auto stalled = std::make_unique<WsClient>(server->port());
  ASSERT_TRUE(server->wait_for_log_prefix("#1 连接建立").has_value());
  stalled->send_text(join_json("7070"));
  EXPECT_EQ(stalled->read_text(), R"({"action":"joined","members":1,"role":"first"})");
  auto flooder = member("7070", 2);
  auto reader = member("7070", 3);
  for (auto* c : {flooder.get(), reader.get()}) c->drain_until_pong();
  const std::uint64_t rss_before = rss_kib(server->pid());

  // [0x02][send time, ns, 8 bytes][sequence, 4 bytes][filler]
  auto make = [&](std::uint32_t seq) {
    std::string f(kFrameBytes, static_cast<char>('a' + seq % 26));
    f[0] = '\x02';
    std::int64_t now = Clock::now().time_since_epoch().count();
    std::memcpy(&f[1], &now, 8);
    std::memcpy(&f[9], &seq, 4);
    return f;
  };
  auto seq_of = [](const std::string& f) {
    std::uint32_t seq = 0;
    std::memcpy(&seq, &f[9], 4);
    return seq;
  };

  std::uint32_t sent = 0;
  std::string flood_error;
  std::thread flood([&] {
    try {
      auto until = Clock::now() + kFloodFor;
      while (Clock::now() < until && sent < kMaxFrames) {
        for (int i = 0; i < kBurst; ++i) flooder->send_binary(make(sent++));
        std::this_thread::sleep_for(kBurstPause);
      }
      flooder->send_binary(make(kEnd));
    } catch (const std::exception& e) {
      flood_error = e.what();
    }
  });
  std::vector<std::chrono::microseconds> delays;
  std::string read_error;
  try {
    for (std::uint32_t expected = 0;; ++expected) {
      std::string f = reader->read_binary();
      auto delay = Clock::now().time_since_epoch() - Clock::duration([&] {
                     std::int64_t t;
                     std::memcpy(&t, &f[1], 8);
                     return t;
                   }());
      delays.push_back(std::chrono::duration_cast<std::chrono::microseconds>(delay));
      if (f.size() != kFrameBytes) read_error = "frame of " + std::to_string(f.size()) + " bytes";
      std::uint32_t seq = seq_of(f);
      if (seq == kEnd) break;
      if (seq != expected) read_error = "frame " + std::to_string(seq) + " where " + std::to_string(expected) + " was due";
      if (!read_error.empty()) break;
    }
  } catch (const std::exception& e) {
    read_error = e.what();
  }
  flood.join();
  const std::uint64_t rss_flooded = rss_kib(server->pid());
  ASSERT_EQ(flood_error, "");
  ASSERT_EQ(read_error, "");
  DelayStats d = delay_stats(delays);
  figures() << sent << " frames of " << kFrameBytes << " bytes; delay at the reading member p50 "
            << d.p50.count() << " us, p99 " << d.p99.count() << " us, max " << d.max.count()
            << " us; server RSS " << rss_before << " KiB before, " << rss_flooded
            << " KiB with the stalled member's backlog\n";
  EXPECT_LT(d.max, kDelayBound);
  // The premise: the stalled member really had a backlog queued in the server.
  EXPECT_GT(rss_flooded, rss_before + sent * kFrameBytes / 1024 / 4) << "no backlog built up";

  // Nothing was dropped for the stalled member: it finds the two notices and
  // every frame, in order, once it reads.
  EXPECT_EQ(stalled->read_text(), peer_joined(2));
  EXPECT_EQ(stalled->read_text(), peer_joined(3));
  for (std::uint32_t i = 0; i <= sent; ++i) {
    std::string f = stalled->read_binary(30s);
    ASSERT_EQ(seq_of(f), i == sent ? kEnd : i);
  }
  EXPECT_TRUE(stalled->drain_until_pong().empty());
  EXPECT_FALSE(server->wait_for_log_prefix("#1 待发送数据积压", 10ms).has_value());
}

//------------------------------------------------------------------------------
// Running out of descriptors: the server keeps its connections, does not
// spin, and accepts again once descriptors are free.

TEST_F(Abuse, RunningOutOfDescriptorsKeepsConnectionsAndRecovers) {
  constexpr std::uint64_t kServerFiles = 64;
  constexpr int kMembers = 24;        // WebSocket members, two to a room
  constexpr int kExtra = 90;          // raw connections on top: more than the server can take
  constexpr auto kObserve = 3s;       // how long the server is watched while out of descriptors
  ServerProcess::Options options;
  options.args = {"--port", std::to_string(pick_free_port())};
  options.max_open_files = kServerFiles;
  server = std::make_unique<ServerProcess>(options);
  ASSERT_NE(server->stdout_text().find("已启动"), std::string::npos) << server->stderr_text();
  const pid_t pid = server->pid();
  const std::size_t idle_fds = open_fds(pid);

  auto room = [](int i) { return std::to_string(5100 + i / 2); };
  std::vector<std::unique_ptr<WsClient>> members;
  for (int i = 0; i < kMembers; ++i) members.push_back(member(room(i), i + 1));
  for (auto& m : members) m->drain_until_pong();

  std::vector<int> extra;
  for (int i = 0; i < kExtra; ++i) {
    extra.push_back(connect_loopback(server->port()));
    ASSERT_GE(extra.back(), 0) << std::strerror(errno);
  }
  // Every descriptor number under the limit is taken.
  for (auto until = Clock::now() + WAIT; open_fds(pid, kServerFiles) < kServerFiles && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(open_fds(pid, kServerFiles), kServerFiles) << "the server never ran out of descriptors";

  auto cpu_before = cpu_time(pid);
  auto wall_before = Clock::now();
  std::this_thread::sleep_for(kObserve);
  auto cpu_used = cpu_time(pid) - cpu_before;
  auto wall = Clock::now() - wall_before;
  figures() << "server limit " << kServerFiles << " descriptors, " << idle_fds << " in use idle; " << kMembers
            << " members + " << kExtra << " raw connections; CPU while out of descriptors " << cpu_used.count()
            << " ms in " << ms(wall) << " ms\n";
  ASSERT_TRUE(server->running());
  EXPECT_LT(cpu_used, wall / 2) << "the accept loop spins while out of descriptors";

  // Every member is still served: pings, and frames within each room.
  for (int i = 0; i < kMembers; i += 2) {
    const std::string f = "\x02" + seeded_bytes(5000, i);
    members[i]->send_binary(f);
    EXPECT_TRUE(members[i + 1]->read_binary() == f) << "room " << room(i);
  }
  for (auto& m : members) EXPECT_TRUE(m->drain_until_pong().empty());

  // Free the descriptors: a new device gets in, joins and relays.
  for (int fd : extra) ::close(fd);
  auto freed = Clock::now();
  std::unique_ptr<WsClient> late;
  for (int attempt = 0; attempt < 3 && !late; ++attempt) {
    try {
      late = std::make_unique<WsClient>(server->port());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "connect after freeing descriptors: " << e.what();
    }
  }
  ASSERT_TRUE(late);
  late->send_text(join_json(room(0)));
  EXPECT_EQ(late->read_text(), R"({"action":"joined","members":3,"role":"member"})");
  figures() << "a new device was in " << ms(Clock::now() - freed) << " ms after the descriptors were freed\n";
  EXPECT_EQ(members[0]->read_text(), peer_joined(3));
  EXPECT_EQ(members[1]->read_text(), peer_joined(3));
  const std::string f = "\x01" + seeded_bytes(100, 99);
  late->send_binary(f);
  EXPECT_TRUE(members[0]->read_binary() == f);
  EXPECT_TRUE(members[1]->read_binary() == f);
  members[1]->send_binary(f);
  EXPECT_TRUE(late->read_binary() == f);
  EXPECT_EQ(count_lines([](const std::string& l) { return l.find(" 离开房间 ") != std::string::npos; }), 0u);
  expect_clean_stderr();
}

}  // namespace
}  // namespace pendra::test
