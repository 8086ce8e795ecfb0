// Hostile devices over real sockets: what one connection, or many, can make
// the server hold, and how a connection that is cut off hears why.
//
// Each test prints its measurements on lines starting with "[ figures  ]".

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/abuse_support.h"
#include "tests/e2e/harness.h"

namespace pendra::test {
namespace {

using Clock = std::chrono::steady_clock;

std::ostream& figures() { return std::cout << "[ figures  ] "; }

const bool kThreadSanitizer = server_sanitizer().find("thread") != std::string::npos;

// A WebSocket client on a bare blocking socket, so that a test sees exactly
// what the kernel reports: a clean end of stream, or a reset.
class PlainWs {
 public:
  // `receive_buffer` > 0 shrinks the socket's receive buffer before
  // connecting, so that a client that never reads stalls the server soon.
  explicit PlainWs(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!send_all(upgrade_request())) throw std::runtime_error("send upgrade");
    std::string head;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      char c;
      if (::recv(fd_, &c, 1, 0) != 1) throw std::runtime_error("no upgrade answer");
      head.push_back(c);
    }
    if (head.rfind("HTTP/1.1 101 ", 0) != 0) throw std::runtime_error("upgrade refused: " + head);
  }
  ~PlainWs() {
    if (fd_ >= 0) ::close(fd_);
  }

  // False, with errno kept, when the kernel refuses the bytes (a reset).
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads everything until the end of the stream. `reset` tells whether the
  // stream ended with a reset (or another error) instead of a clean end.
  struct Rest {
    std::string bytes;
    bool reset = false;
  };
  Rest read_to_end() {
    Rest rest;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) break;
      if (n < 0) {
        rest.reset = true;
        break;
      }
      rest.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return rest;
  }

  void shut_write() { ::shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

std::string close_frame(std::uint16_t code) {
  return std::string{'\x88', '\x02', static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

std::string masked_close(std::string_view payload) { return client_frame(FIN | OP_CLOSE, payload); }

// A device on a connection of its own, with the label the server's log
// gives it ("#7").
struct Device {
  std::unique_ptr<PlainWs> ws;
  std::string label;
};

Device open_labelled(ServerProcess& server) {
  Device d{std::make_unique<PlainWs>(server.port()), ""};
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(d.ws->fd(), reinterpret_cast<sockaddr*>(&local), &len);
  d.label = conn_label(server, ntohs(local.sin_port));
  return d;
}

// A device that breaks the protocol while it is still sending, and devices
// that close normally: each receives the server's close frame, then a clean
// end of the stream, never a reset, and a sender's writes are never refused
// meanwhile.
TEST(Closing, TheCloseFrameArrivesAndTheStreamEndsCleanly) {
  auto server = ServerProcess::start();
  struct Case {
    const char* what;
    std::string first;     // what the device sends first
    std::size_t trailing;  // bytes it keeps sending after it
    std::string expected;  // the server's close frame
  };
  const std::vector<Case> cases = {
      {"unmasked frame, then 1 MiB", client_frame(FIN | OP_BINARY, "abc", false), 1u << 20, close_frame(1002)},
      {"text that is not UTF-8, then 1 MiB", client_frame(FIN | OP_TEXT, "\xC3\x28"), 1u << 20, close_frame(1007)},
      {"frame over 16 MiB, then 1 MiB", frame_header(FIN | OP_BINARY, (16u << 20) + 1), 1u << 20, close_frame(1009)},
      {"normal close", masked_close(std::string("\x03\xE8", 2)), 0, close_frame(1000)},
      {"close without a code", masked_close(""), 0, close_frame(1000)},
      {"close with an application code", masked_close(std::string("\x0F\xA1", 2) + "bye"), 0, close_frame(4001)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlainWs device(server->port());
    bool sent = device.send_all(c.first);
    int send_errno = 0;
    if (sent && c.trailing > 0) {
      sent = device.send_all(std::string(c.trailing, '\x5a'));
      send_errno = errno;
    }
    EXPECT_TRUE(sent) << "the server refused the device's bytes: " << std::strerror(send_errno);
    PlainWs::Rest rest = device.read_to_end();
    EXPECT_FALSE(rest.reset) << "the stream ended with a reset after " << rest.bytes.size() << " bytes";
    EXPECT_EQ(rest.bytes, c.expected);
  }
  // The server's lines reach this process through a pipe read on another
  // thread, possibly after the device saw the stream end: wait for them.
  server->wait_for_log_count([](const std::string&) { return true; }, cases.size() * 2 + 3);
  EXPECT_EQ(server->log_lines().size(), cases.size() * 2 + 3) << server->stderr_text();
}

// One connection, in no room, sends millions of empty pings without reading:
// only a few pongs wait for it, so the server does not grow. Then it reads:
// everything the server owes it comes, the last pong answering the last ping.
TEST(HostileMemory, AFloodOfPingsDoesNotGrowTheServer) {
  auto server = ServerProcess::start();
  // A receive buffer of 64 KiB, not less: with the few pongs that go out in
  // small segments before the server's writes stall, a 4 KiB buffer makes
  // the client's kernel drop segments (their true size passes the buffer),
  // and the client's own sending then waits for retransmission timeouts of
  // several seconds.
  PlainWs flooder(server->port(), 65536);
  const std::uint64_t rss_before = rss_kib(server->pid());

  constexpr std::size_t kPings = 8'000'000;
  constexpr std::size_t kBatch = 10'000;
  std::string batch;
  for (std::size_t i = 0; i < kBatch; ++i) batch += client_frame(FIN | OP_PING, "");
  std::size_t sent = 0;
  while (sent < kPings) {
    ASSERT_TRUE(flooder.send_all(sent + kBatch < kPings ? batch : batch.substr(0, batch.size() - 6) +
                                                                      client_frame(FIN | OP_PING, "last")));
    sent += kBatch;
  }
  ASSERT_TRUE(flooder.send_all(client_frame(FIN | OP_TEXT, R"({"action":"ping"})")));
  const std::string text_pong = "\x81\x11{\"action\":\"pong\"}";
  std::string got;
  char buf[65536];
  while (got.size() < text_pong.size() || got.compare(got.size() - text_pong.size(), text_pong.size(), text_pong) != 0) {
    ssize_t n = ::recv(flooder.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the stream ended after " << got.size() << " bytes";
    got.append(buf, static_cast<std::size_t>(n));
  }
  const std::string last_pong = std::string("\x8a\x04", 2) + "last";
  ASSERT_GE(got.size(), text_pong.size() + last_pong.size());
  EXPECT_EQ(got.substr(got.size() - text_pong.size() - last_pong.size(), last_pong.size()), last_pong);
  const std::uint64_t peak = peak_rss_kib(server->pid());
  figures() << sent << " empty pings from a client that reads only at the end: server RSS " << rss_before
            << " KiB before, peak " << peak << " KiB; " << (got.size() - text_pong.size()) / 2
            << " pongs reached it\n";
  if (!kSanitizedBuild) {
    EXPECT_LT(peak, rss_before + 16u * 1024);
  }
}

// Pings sent back to back, in one write or a byte at a time, each get their
// own pong with their own payload, in order, as clients that count their
// pongs expect.
TEST(Pings, PingsBackToBackGetOnePongEachInOrder) {
  auto server = ServerProcess::start();
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "sent a byte at a time" : "sent in one write");
    RawWs device(server->port());
    std::string pings;
    std::vector<std::string> payloads;
    for (int i = 0; i < 10; ++i) {
      payloads.push_back(i % 3 == 0 ? std::string() : std::string(125 - i, static_cast<char>('A' + i)));
      pings += client_frame(FIN | OP_PING, payloads.back());
    }
    if (bytewise) {
      for (char c : pings) device.send(std::string_view(&c, 1));
    } else {
      device.send(pings);
    }
    for (int i = 0; i < 10; ++i) {
      auto frame = device.read_frame();
      ASSERT_TRUE(frame) << "pong " << i << " did not come";
      EXPECT_EQ(frame->first_byte, 0x8A) << "pong " << i;
      EXPECT_EQ(frame->payload, payloads[i]) << "pong " << i;
    }
    device.send_text(R"({"action":"ping"})");
    auto text = device.read_frame();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->payload, R"({"action":"pong"})") << "a pong too many came";
  }
}

// A memory control group for the server alone, so that the server derives
// its budget for queued bytes from a limit the test chooses. The test
// process joins the group only while it starts the server (which inherits
// it), then goes back.
class MemoryGroup {
 public:
  explicit MemoryGroup(std::uint64_t limit_bytes) {
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    while (std::getline(self, line)) {
      auto c1 = line.find(':'), c2 = line.find(':', c1 + 1);
      if (c2 == std::string::npos) continue;
      std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
      std::string path = line.substr(c2 + 1);
      if (controllers == "memory" || controllers.find("memory,") == 0 ||
          controllers.find(",memory") != std::string::npos) {
        origin_ = "/sys/fs/cgroup/memory" + (path == "/" ? std::string() : path);
        limit_file_ = "memory.limit_in_bytes";
      } else if (line.rfind("0::", 0) == 0 && origin_.empty() && ::access("/sys/fs/cgroup/cgroup.controllers", R_OK) == 0) {
        origin_ = "/sys/fs/cgroup" + (path == "/" ? std::string() : path);
        limit_file_ = "memory.max";
      }
    }
    if (origin_.empty()) return;
    dir_ = origin_ + "/pendra-test-" + std::to_string(::getpid());
    if (::mkdir(dir_.c_str(), 0755) != 0) {
      dir_.clear();
      return;
    }
    usable_ = write(dir_ + "/" + limit_file_, std::to_string(limit_bytes));
  }
  ~MemoryGroup() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  bool usable() const { return usable_; }

  std::unique_ptr<ServerProcess> start_server() {
    if (!write(dir_ + "/cgroup.procs", std::to_string(::getpid()))) return nullptr;
    std::unique_ptr<ServerProcess> server;
    try {
      server = ServerProcess::start();
    } catch (...) {
    }
    write(origin_ + "/cgroup.procs", std::to_string(::getpid()));
    return server;
  }

 private:
  static bool write(const std::string& path, const std::string& value) {
    std::ofstream out(path);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  }
  std::string origin_, dir_, limit_file_;
  bool usable_ = false;
};

// Pairs of a sender and a member that never reads, each pair in a room of
// its own, each backlog under the connection's own bound but all together
// past the process's budget (a quarter of the 1 GiB the group allows, which
// is 256 MiB): the connection with the largest backlog is ended, with one
// line, and nobody else; the senders go on.
TEST(HostileMemory, ManyStalledReadersTogetherMeetTheProcessBudget) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer's shadow memory does not fit the group's limit";
  MemoryGroup group(1u << 30);
  if (!group.usable()) GTEST_SKIP() << "no memory control group can be made here";
  auto server = group.start_server();
  ASSERT_NE(server, nullptr);

  constexpr int kPairs = 3;
  constexpr int kFrames = 12;  // 96 MiB per stalled reader, 288 MiB in all
  const std::string chunk(8u << 20, 'q');
  std::vector<std::unique_ptr<PlainWs>> stalled;
  std::vector<std::unique_ptr<WsClient>> senders;
  for (int i = 0; i < kPairs; ++i) {
    const std::string room = "70" + std::to_string(10 + i);
    stalled.push_back(std::make_unique<PlainWs>(server->port(), 4096));
    ASSERT_TRUE(stalled.back()->send_all(client_frame(FIN | OP_TEXT, join_json(room))));
    ASSERT_TRUE(server->wait_for_log_count(
        [](const std::string& l) { return l.find("已通知 0 台设备") != std::string::npos; }, i + 1));
    senders.push_back(std::make_unique<WsClient>(server->port()));
    senders.back()->send_text(join_json(room));
    senders.back()->drain_until_pong();
  }
  for (int f = 0; f < kFrames; ++f) {
    for (auto& s : senders) s->send_binary(std::string(1, '\x02') + chunk);
  }
  // Every frame has been read and relayed once each sender's ping is
  // answered; the one cut-off reader's peer_left comes first for its sender.
  std::size_t peer_left = 0;
  for (auto& s : senders) peer_left += s->drain_until_pong().size();
  EXPECT_EQ(peer_left, 1u);
  auto lines = server->log_lines();
  std::size_t budget_lines = 0;
  for (const auto& l : lines) {
    if (l.find("待发送数据总量超过全局上限，积压最多的连接被中断 全局上限字节数=268435456") != std::string::npos) {
      ++budget_lines;
    }
    EXPECT_EQ(l.find("待发送数据积压超过上限"), std::string::npos) << l;
  }
  EXPECT_EQ(budget_lines, 1u) << server->stderr_text().substr(0, 4000);
  figures() << kPairs << " stalled readers of " << kFrames * 8 << " MiB each: server RSS " << rss_kib(server->pid())
            << " KiB after one was cut off\n";
}

// Devices that each send most of a large message in fragments and then
// pause, beside devices that hold only a small unfinished message: their
// buffers count in the process's budget (a quarter of the 1 GiB the group
// allows, 256 MiB) with everything queued. Passing it ends the connections
// holding the most, one at a time, with one line each, until the rest fit;
// the small holders are never chosen and are served on.
TEST(HostileMemory, ManyLargeUnfinishedMessagesMeetTheProcessBudget) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer's shadow memory does not fit the group's limit";
  MemoryGroup group(1u << 30);
  if (!group.usable()) GTEST_SKIP() << "no memory control group can be made here";
  auto server = group.start_server();
  ASSERT_NE(server, nullptr);
  const std::uint64_t rss_before = rss_kib(server->pid());

  // A small holder's buffer is its 1 MiB frame; a large one's grows to the
  // whole 64 MiB message it announces fragment by fragment (its 60 MiB have
  // come). 8 small and 3 large holders fit in 256 MiB, a fourth large one
  // does not: 5 of the 8 large ones are ended.
  constexpr int kSmall = 8, kLarge = 8, kLargeKept = 3;
  const std::string mib(1u << 20, 'p');
  auto open_device = [&] { return open_labelled(*server); };
  std::vector<Device> small, large;
  for (int i = 0; i < kSmall; ++i) {
    small.push_back(open_device());
    ASSERT_TRUE(small.back().ws->send_all(client_frame(OP_BINARY, std::string(1, '\x02') + mib.substr(1))));
  }
  const std::string fragment = std::string(16u << 20, 'L');
  for (int i = 0; i < kLarge; ++i) {
    large.push_back(open_device());
    PlainWs& ws = *large.back().ws;
    // 3 fragments of 16 MiB, then 12 MiB: 60 MiB of a message not yet ended.
    bool sent = ws.send_all(client_frame(OP_BINARY, std::string(1, '\x02') + fragment.substr(1)));
    for (int f = 0; f < 2 && sent; ++f) sent = ws.send_all(client_frame(OP_CONTINUATION, fragment));
    if (sent) sent = ws.send_all(client_frame(OP_CONTINUATION, fragment.substr(0, 12u << 20)));
    (void)sent;  // an ended device may see its last bytes refused
  }
  const std::string line = "未收完的消息与待发送数据总量超过全局上限，占用最多的连接被中断 全局上限字节数=268435456";
  auto is_line = [&](const std::string& l) { return l.find(line) != std::string::npos; };
  EXPECT_TRUE(server->wait_for_log_count(is_line, kLarge - kLargeKept, 20s))
      << server->stderr_text().substr(0, 4000);

  // Every small holder, and the large ones that were kept, still answer.
  std::set<std::string> ended;
  for (const auto& l : server->log_lines()) {
    if (is_line(l)) ended.insert(l.substr(0, l.find(' ')));
  }
  EXPECT_EQ(ended.size(), static_cast<std::size_t>(kLarge - kLargeKept));
  for (const Device& d : small) EXPECT_EQ(ended.count(d.label), 0u) << d.label << " holds little but was ended";
  std::size_t large_ended = 0;
  for (const Device& d : large) large_ended += ended.count(d.label);
  EXPECT_EQ(large_ended, ended.size());
  const std::uint64_t peak = peak_rss_kib(server->pid());
  figures() << kLarge << " devices holding 60 MiB of an unfinished message and " << kSmall
            << " holding 1 MiB: server RSS " << rss_before << " KiB before, peak " << peak << " KiB; "
            << ended.size() << " ended\n";
  if (!kSanitizedBuild) {
    EXPECT_LT(peak, rss_before + (256u + 64u) * 1024);
  }
  for (Device& d : small) {
    // The small message ends; no room, so it goes nowhere, and the ping after
    // it is answered.
    ASSERT_TRUE(d.ws->send_all(client_frame(FIN | OP_CONTINUATION, "") + client_frame(FIN | OP_PING, "s")));
  }
  for (Device& d : small) {
    char head[3];
    ASSERT_EQ(::recv(d.ws->fd(), head, 3, MSG_WAITALL), 3) << d.label;
    EXPECT_EQ(std::string(head, 3), std::string("\x8a\x01s", 3)) << d.label;
  }
}

// Devices part-way through large messages, each in a buffer of the same
// 64 MiB: three have sent 60 MiB, the fourth, opened last, only 36 MiB.
// Together they fill the process's budget (256 MiB in the 1 GiB group) to
// the byte, and a fifth device's small message, or the fourth's pong, takes
// it past. The one ended is one of the devices that sent the most, not the
// one that sent least into a buffer as large; the others are served on.
TEST(HostileMemory, TheDeviceThatSentTheMostIsEndedNotTheOneWithTheLargestBuffer) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer's shadow memory does not fit the group's limit";
  MemoryGroup group(1u << 30);
  if (!group.usable()) GTEST_SKIP() << "no memory control group can be made here";
  auto server = group.start_server();
  ASSERT_NE(server, nullptr);

  // A first fragment of 4 KiB, then fragments of 1 KiB, then a ping: the
  // server's buffer starts at the first fragment's 4 KiB and doubles each
  // time it is full, so it is 64 MiB exactly once more than 32 MiB have come.
  const std::string piece = client_frame(OP_CONTINUATION, std::string(1024, 'u'));
  auto unfinished = [&piece](std::size_t bytes) {
    std::string out = client_frame(OP_BINARY, std::string(1, '\x02') + std::string(4095, 'u'));
    out.reserve(bytes / 1024 * piece.size() + 64);
    for (std::size_t sent = 4096; sent < bytes; sent += 1024) out += piece;
    return out + client_frame(FIN | OP_PING, "h");
  };
  const std::string pong("\x8a\x01h", 3);
  auto read_pong = [&pong](PlainWs& ws) {
    char head[3] = {};
    return ::recv(ws.fd(), head, 3, MSG_WAITALL) == 3 && std::string(head, 3) == pong;
  };
  auto open_device = [&] { return open_labelled(*server); };

  const std::string sixty = unfinished(60u << 20);
  std::vector<Device> full;
  for (int i = 0; i < 3; ++i) {
    full.push_back(open_device());
    ASSERT_TRUE(full.back().ws->send_all(sixty));
    ASSERT_TRUE(read_pong(*full.back().ws)) << full.back().label;
  }
  Device part = open_device();
  ASSERT_TRUE(part.ws->send_all(unfinished(36u << 20)));
  Device small = open_device();
  ASSERT_TRUE(small.ws->send_all(client_frame(OP_BINARY, std::string(1, '\x02') + std::string(4095, 's')) +
                                 client_frame(FIN | OP_PING, "h")));

  const std::string line = "未收完的消息与待发送数据总量超过全局上限，占用最多的连接被中断 全局上限字节数=268435456";
  auto is_line = [&](const std::string& l) { return l.find(line) != std::string::npos; };
  ASSERT_TRUE(server->wait_for_log_count(is_line, 1)) << server->stderr_text().substr(0, 4000);
  // The one that sent 36 MiB and the small one are answered, and finish
  // their messages (no room: they go nowhere) and are answered again.
  for (Device* d : {&part, &small}) {
    EXPECT_TRUE(read_pong(*d->ws)) << d->label;
    EXPECT_TRUE(d->ws->send_all(client_frame(FIN | OP_CONTINUATION, "") + client_frame(FIN | OP_PING, "h")));
    EXPECT_TRUE(read_pong(*d->ws)) << d->label;
  }
  std::set<std::string> ended;
  for (const auto& l : server->log_lines()) {
    if (is_line(l)) ended.insert(l.substr(0, l.find(' ')));
  }
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended.count(part.label), 0u) << "the device that sent 36 MiB was ended";
  std::size_t full_ended = 0;
  for (const Device& d : full) full_ended += ended.count(d.label);
  EXPECT_EQ(full_ended, 1u);
}

}  // namespace
}  // namespace pendra::test
