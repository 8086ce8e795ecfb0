// The shipped proxy configurations for several nodes, end to end: nginx
// with deploy/nginx/pendra-cluster.conf and HAProxy with
// deploy/haproxy/pendra.cfg, each rewritten only to listen on a free
// loopback port and to forward to three real pendra-server nodes on theirs.
// Which node a device landed on is read from the nodes' logs: devices that
// name their room (?room=CODE) must land with it on one node, devices that do
// not must be spread over the nodes, and a room whose node is gone must land
// on another. The nodes here are single nodes (no Redis): placement is the
// proxies' business alone.
//
// The per-address limits of all three shipped configurations (with
// deploy/nginx/pendra.conf in front of one node) are tested from several
// loopback source addresses (127.0.0.2, 127.0.0.3, ...), each a client of
// its own to the proxy.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "tests/e2e/harness.h"

namespace pendra::test {
namespace {

// Nginx and Haproxy: the configurations for several nodes. NginxSingle:
// deploy/nginx/pendra.conf, in front of one node.
enum class Proxy { Nginx, Haproxy, NginxSingle };

const char* proxy_name(Proxy p) {
  switch (p) {
    case Proxy::Nginx:
      return "Nginx";
    case Proxy::Haproxy:
      return "Haproxy";
    case Proxy::NginxSingle:
      return "NginxSingle";
  }
  return "?";
}
std::size_t nodes_behind(Proxy p) { return p == Proxy::NginxSingle ? 1 : 3; }
void PrintTo(Proxy p, std::ostream* out) { *out << proxy_name(p); }

// The repository's root, from this file's own path (CMake compiles it by
// its absolute path).
std::filesystem::path source_root() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

// Replaces every match of `pattern` in `text` with `replacement`; fails the
// test (and returns the text unchanged) unless there were exactly `count`,
// so a changed configuration file can never be tested as something else.
std::string replace_exactly(const std::string& text, const std::string& pattern, const std::string& replacement,
                            std::size_t count, const std::string& file) {
  std::regex re(pattern);
  auto n = static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
  EXPECT_EQ(n, count) << file << ": expected " << count << " matches of " << pattern;
  if (n != count) return text;
  return std::regex_replace(text, re, replacement);
}

// The proxy, started from its system binary with the shipped configuration
// localised: listening on 127.0.0.1:port(), forwarding to `nodes` instead
// of 127.0.0.1:9527..9529. `edit`, when given, changes the configuration's
// text further (a test that takes one limit out to reach another). Stopped
// by its PID (SIGTERM: an nginx master takes its worker with it).
class ProxyProcess {
 public:
  using Edit = std::function<std::string(std::string text, const std::string& file)>;

  ProxyProcess(Proxy proxy, const std::vector<std::uint16_t>& nodes, Edit edit = nullptr)
      : port_(pick_free_port()), edit_(std::move(edit)) {
    if (proxy == Proxy::Haproxy) {
      start_haproxy(nodes);
    } else {
      start_nginx(nodes, proxy == Proxy::NginxSingle);
    }
  }

  std::uint16_t port() const { return port_; }
  bool running() { return process_ && process_->running(); }
  std::string output() { return process_ ? process_->output() : ""; }
  std::string error_log() { return read_file(dir_.path() / "error.log"); }

 private:
  // The node lines: 127.0.0.1:9527, :9528 and :9529, each `per_node` times.
  std::string localise_nodes(std::string text, const std::vector<std::uint16_t>& nodes, std::size_t per_node,
                             const std::string& file) {
    for (std::size_t k = 0; k < 3; ++k) {
      text = replace_exactly(text, "127\\.0\\.0\\.1:" + std::to_string(9527 + k) + "\\b",
                             "127.0.0.1:" + std::to_string(nodes.at(k)), per_node, file);
    }
    return text;
  }

  void start_nginx(const std::vector<std::uint16_t>& nodes, bool single) {
    auto binary = find_program("nginx");
    if (!binary) throw std::runtime_error("nginx is not installed (scripts/deps installs it)");
    std::string file = (source_root() / (single ? "deploy/nginx/pendra.conf" : "deploy/nginx/pendra-cluster.conf")).string();
    std::string site = read_file(file);
    site = replace_exactly(site, "\\n    listen 80( [^;]*)?;\\n", "\n    listen 127.0.0.1:" + std::to_string(port_) + "$1;\n", 1,
                           file);
    if (single) {
      site = replace_exactly(site, "server 127\\.0\\.0\\.1:9527;", "server 127.0.0.1:" + std::to_string(nodes.at(0)) + ";", 1, file);
    } else {
      site = localise_nodes(site, nodes, 2, file);
    }
    if (edit_) site = edit_(site, file);
    const auto& d = dir_.path();
    write_file(d / "pendra.conf", site);
    std::string conf = "daemon off;\nmaster_process on;\nworker_processes 1;\n";
    // Run as root (CI), the worker switches to nobody and must reach the
    // directory, which TempDir makes world-readable.
    if (::geteuid() == 0) conf += "user nobody nogroup;\n";
    conf += "pid " + (d / "nginx.pid").string() + ";\nerror_log " + (d / "error.log").string() +
            " info;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += std::string("  ") + temp + "_temp_path " + (d / temp).string() + ";\n";
    }
    conf += "  include " + (d / "pendra.conf").string() + ";\n}\n";
    write_file(d / "nginx.conf", conf);
    process_ = std::make_unique<ExternalProcess>(
        std::vector<std::string>{*binary, "-p", d.string() + "/", "-c", (d / "nginx.conf").string(), "-e",
                                 (d / "error.log").string()},
        d / "output.log", SIGTERM);
    wait_until_serving();
  }

  void start_haproxy(const std::vector<std::uint16_t>& nodes) {
    auto binary = find_program("haproxy");
    if (!binary) throw std::runtime_error("haproxy is not installed (scripts/deps installs it)");
    std::string file = (source_root() / "deploy/haproxy/pendra.cfg").string();
    std::string cfg = read_file(file);
    cfg = replace_exactly(cfg, "bind :80\\n", "bind 127.0.0.1:" + std::to_string(port_) + "\n", 1, file);
    cfg = localise_nodes(cfg, nodes, 2, file);
    // No syslog socket in a test: the log goes to the output file.
    cfg = replace_exactly(cfg, "\\n    log /dev/log local0\\n", "\n    log stdout format raw local0\n", 1, file);
    if (edit_) cfg = edit_(cfg, file);
    write_file(dir_.path() / "haproxy.cfg", cfg);
    // -db: stay in the foreground, as one process.
    process_ = std::make_unique<ExternalProcess>(
        std::vector<std::string>{*binary, "-db", "-f", (dir_.path() / "haproxy.cfg").string()},
        dir_.path() / "error.log", SIGTERM);
    wait_until_serving();
  }

  // Until the health route answers through the proxy.
  void wait_until_serving() {
    auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < deadline && process_->running()) {
      try {
        auto res = http_request(port_, "GET / HTTP/1.1\r\nHost: pendra\r\nConnection: close\r\n\r\n");
        if (res.result_int() == 200) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("the proxy did not come up: " + output() + "\n" + error_log());
  }

  std::uint16_t port_;
  Edit edit_;
  TempDir dir_;
  std::unique_ptr<ExternalProcess> process_;
};

// Takes the upgrade-rate limit out of a configuration, so that more
// upgrades than its burst can be made at once from one address: for the
// limit on open WebSockets, and for the placement tests, whose devices all
// connect from 127.0.0.1.
std::string without_rate_limit(std::string text, const std::string& file) {
  if (file.ends_with(".cfg")) {
    return replace_exactly(text, "\\n    http-request deny deny_status 429 if is_upgrade \\{ sc0_http_req_rate gt 30 \\}\\n",
                           "\n", 1, file);
  }
  return replace_exactly(text, "\\n        limit_req zone=[^;]*;\\n", "\n", 1, file);
}

class ProxyInFront : public ::testing::TestWithParam<Proxy> {
 protected:
  void SetUp() override {
    std::vector<std::uint16_t> ports;
    for (int k = 0; k < 3; ++k) {
      nodes.push_back(ServerProcess::start());
      ports.push_back(nodes.back()->port());
    }
    proxy = std::make_unique<ProxyProcess>(GetParam(), ports, without_rate_limit);
  }

  // Connection opening lines in node k's log so far.
  std::size_t opened(std::size_t k) {
    auto lines = nodes[k]->log_lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find(" 连接建立 ") != std::string::npos;
    }));
  }

  // Connects a device through the proxy with request target `target` and
  // returns it with the node whose log shows its connection (one at a time,
  // so the one new opening line is this device's).
  std::pair<std::unique_ptr<WsClient>, std::size_t> connect(const std::string& target) {
    std::vector<std::size_t> before;
    for (std::size_t k = 0; k < nodes.size(); ++k) before.push_back(opened(k));
    auto device = std::make_unique<WsClient>(proxy->port(), target);
    auto deadline = std::chrono::steady_clock::now() + WAIT;
    for (;;) {
      std::vector<std::size_t> grew;
      for (std::size_t k = 0; k < nodes.size(); ++k) {
        if (nodes[k]->running() && opened(k) > before[k]) grew.push_back(k);
      }
      if (grew.size() == 1) return {std::move(device), grew[0]};
      if (!grew.empty() || std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no single node logged the connection of " << target;
        return {std::move(device), nodes.size()};
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::string describe() {
    std::string out = "proxy output:\n" + proxy->output() + "\nproxy error log:\n" + proxy->error_log();
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      out += "\n--- node " + std::to_string(k) + ":\n" + nodes[k]->stderr_text();
    }
    return out;
  }

  std::vector<std::unique_ptr<ServerProcess>> nodes;
  std::unique_ptr<ProxyProcess> proxy;
};
INSTANTIATE_TEST_SUITE_P(, ProxyInFront, ::testing::Values(Proxy::Nginx, Proxy::Haproxy),
                         [](const ::testing::TestParamInfo<Proxy>& info) { return proxy_name(info.param); });

// Three devices of each of 30 rooms: the three always land on one node,
// and meet there as in any room (replies, notices, a frame); the rooms are
// spread over more than one node. The health route answers through the
// proxy.
TEST_P(ProxyInFront, DevicesOfOneRoomLandOnOneNode) {
  auto health = http_request(proxy->port(), "GET / HTTP/1.1\r\nHost: pendra\r\n\r\n");
  EXPECT_EQ(health.result_int(), 200);
  EXPECT_EQ(health.body(), "Pendra relay OK");

  std::set<std::size_t> used;
  for (int r = 0; r < 30; ++r) {
    std::string code = std::to_string(1000 + 271 * r);
    SCOPED_TRACE("room " + code);
    std::vector<std::unique_ptr<WsClient>> room;
    std::set<std::size_t> where;
    for (int i = 0; i < 3; ++i) {
      auto [device, node] = connect("/ws?room=" + code);
      where.insert(node);
      room.push_back(std::move(device));
    }
    ASSERT_EQ(where.size(), 1u) << describe();
    used.insert(*where.begin());
    for (int i = 0; i < 3; ++i) {
      room[i]->send_text(join_json(code));
      EXPECT_EQ(room[i]->read_text(), joined_json(i + 1, i == 0));
      for (int j = 0; j < i; ++j) EXPECT_EQ(room[j]->read_text(), peer_joined_json(i + 1));
    }
    std::string frame = "\x02" "clipboard of room " + code;
    room[0]->send_binary(frame);
    EXPECT_EQ(room[1]->read_binary(), frame);
    EXPECT_EQ(room[2]->read_binary(), frame);
  }
  EXPECT_GE(used.size(), 2u) << "every room landed on one node";
}

// Devices that name no room (or an empty one) are spread by the
// connections each node holds: nine open devices, three on each node. Once
// one node's devices have gone, the next three all land there (round
// robin, the proxies' own fallback for a missing hash key, would go on
// rotating instead).
TEST_P(ProxyInFront, DevicesWithoutARoomGoToTheNodeWithFewestConnections) {
  std::vector<std::pair<std::unique_ptr<WsClient>, std::size_t>> devices;
  std::vector<int> per_node(nodes.size() + 1, 0);
  for (int i = 0; i < 9; ++i) {
    devices.push_back(connect(i % 3 == 2 ? "/ws?room=" : "/ws"));
    ++per_node[devices.back().second];
  }
  EXPECT_EQ(per_node, (std::vector<int>{3, 3, 3, 0})) << describe();
  // They are real devices: one of them joins a room.
  devices[0].first->send_text(join_json("5150"));
  EXPECT_EQ(devices[0].first->read_text(), joined_json(1, true));

  const std::size_t emptied = devices[0].second;
  for (auto& [device, node] : devices) {
    if (node == emptied) device->close();
  }
  auto closed = [](const std::string& l) { return l.find(" 连接关闭 ") != std::string::npos; };
  ASSERT_TRUE(nodes[emptied]->wait_for_log_count(closed, 3));
  std::this_thread::sleep_for(300ms);  // the proxy finishes its side of each
  for (int i = 0; i < 3; ++i) {
    auto next = connect("/ws");
    EXPECT_EQ(next.second, emptied) << "device " << i << "\n" << describe();
    devices.push_back(std::move(next));
  }
}

// The node of a room is killed: the room's next device lands on another
// node, and devices without a room go to the survivors only.
TEST_P(ProxyInFront, ARoomOfADeadNodeLandsOnAnother) {
  const std::string target = "/ws?room=4821";
  std::size_t home = connect(target).second;
  ASSERT_LT(home, nodes.size());
  nodes[home]->kill_and_wait(SIGKILL);

  std::unique_ptr<WsClient> device;
  std::size_t now = nodes.size();
  // HAProxy retries a refused connection on another node at once; until
  // its health checks mark the node down, a failure is possible: bounded.
  auto deadline = std::chrono::steady_clock::now() + WAIT;
  while (!device && std::chrono::steady_clock::now() < deadline) {
    try {
      std::tie(device, now) = connect(target);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(200ms);
    }
  }
  ASSERT_TRUE(device) << describe();
  EXPECT_NE(now, home);
  EXPECT_LT(now, nodes.size());
  device->send_text(join_json("4821"));
  EXPECT_EQ(device->read_text(), joined_json(1, true));

  std::vector<std::unique_ptr<WsClient>> spread;
  for (int i = 0; i < 4; ++i) {
    auto [d, node] = connect("/ws");
    EXPECT_NE(node, home);
    EXPECT_LT(node, nodes.size());
    spread.push_back(std::move(d));
  }
  EXPECT_TRUE(proxy->running());
}

//------------------------------------------------------------------------------
// Per-address limits.

// A WebSocket upgrade request sent through the proxy from the loopback
// address `source` (127.0.0.2, ...), and the status of the answer (0 when
// none came within the bound). Kept open while the object lives, so an
// upgraded connection counts as an open WebSocket.
class UpgradeFrom {
 public:
  UpgradeFrom(const std::string& source, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    timeval tv{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(WAIT).count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      throw std::runtime_error("cannot connect from " + source + ": " + std::strerror(errno));
    }
    const std::string request =
        "GET /ws HTTP/1.1\r\nHost: pendra\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("send");
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // "HTTP/1.1 101 Switching Protocols"
    if (head.size() > 12 && head.compare(0, 5, "HTTP/") == 0) status_ = std::atoi(head.c_str() + head.find(' ') + 1);
  }
  ~UpgradeFrom() { ::close(fd_); }
  UpgradeFrom(const UpgradeFrom&) = delete;
  UpgradeFrom& operator=(const UpgradeFrom&) = delete;

  int status() const { return status_; }

 private:
  int fd_ = -1;
  int status_ = 0;
};

class ProxyLimits : public ::testing::TestWithParam<Proxy> {
 protected:
  void start(ProxyProcess::Edit edit = nullptr) {
    std::vector<std::uint16_t> ports;
    for (std::size_t k = 0; k < nodes_behind(GetParam()); ++k) {
      nodes.push_back(ServerProcess::start());
      ports.push_back(nodes.back()->port());
    }
    proxy = std::make_unique<ProxyProcess>(GetParam(), ports, std::move(edit));
  }

  // Connections the nodes have logged so far: the upgrades that reached them.
  std::size_t reached() {
    std::size_t n = 0;
    for (auto& node : nodes) {
      for (const auto& l : node->log_lines()) n += l.find(" 连接建立 ") != std::string::npos;
    }
    return n;
  }

  // Upgrades from `source` until the first that is not 101, at most
  // `limit` + 1; returns them, all kept open.
  std::vector<std::unique_ptr<UpgradeFrom>> upgrade_until_refused(const std::string& source, int limit) {
    std::vector<std::unique_ptr<UpgradeFrom>> out;
    for (int i = 0; i <= limit; ++i) {
      out.push_back(std::make_unique<UpgradeFrom>(source, proxy->port()));
      if (out.back()->status() != 101) break;
    }
    return out;
  }

  // Waits until the nodes have logged `count` connections, then a little
  // longer for any that should not come.
  void expect_reached(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (reached() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(reached(), count) << "the relay saw a different number of devices than the proxy let through";
  }

  std::vector<std::unique_ptr<ServerProcess>> nodes;
  std::unique_ptr<ProxyProcess> proxy;
};
INSTANTIATE_TEST_SUITE_P(, ProxyLimits, ::testing::Values(Proxy::NginxSingle, Proxy::Nginx, Proxy::Haproxy),
                         [](const ::testing::TestParamInfo<Proxy>& info) { return proxy_name(info.param); });

// Upgrades from one address in a burst: the first N get 101 (nginx: the
// first, then its burst of 20 beyond the rate of one every 2 s; HAProxy:
// 30 in the minute), the next gets 429 and so does another burst right
// after; another address is unaffected; the health check is not counted;
// none of the refused upgrades reached a node.
TEST_P(ProxyLimits, UpgradesBeyondTheBurstAreRefusedWith429) {
  start();
  const int allowed = GetParam() == Proxy::Haproxy ? 30 : 21;
  auto first = upgrade_until_refused("127.0.0.2", allowed);
  ASSERT_EQ(first.size(), static_cast<std::size_t>(allowed + 1)) << "an upgrade was refused early";
  for (int i = 0; i < allowed; ++i) EXPECT_EQ(first[i]->status(), 101) << "upgrade " << i + 1;
  EXPECT_EQ(first.back()->status(), 429);
  std::vector<std::unique_ptr<UpgradeFrom>> burst;
  for (int i = 0; i < 5; ++i) burst.push_back(std::make_unique<UpgradeFrom>("127.0.0.2", proxy->port()));
  for (auto& u : burst) EXPECT_EQ(u->status(), 429);
  std::printf("%s: %d upgrades from one address answered 101, the next 429, and a burst of 5 after it 429\n",
              proxy_name(GetParam()), allowed);

  UpgradeFrom other("127.0.0.3", proxy->port());
  EXPECT_EQ(other.status(), 101);
  auto health = http_request(proxy->port(), "GET / HTTP/1.1\r\nHost: pendra\r\n\r\n");
  EXPECT_EQ(health.result_int(), 200);
  expect_reached(static_cast<std::size_t>(allowed) + 1);
}

// With the upgrade rate out of the way, one address holds 64 open
// WebSockets and the 65th upgrade gets 429; another address is
// unaffected; once one of the 64 closes, the address may open another.
TEST_P(ProxyLimits, MoreThan64OpenWebSocketsFromOneAddressAreRefusedWith429) {
  start(without_rate_limit);
  auto open = upgrade_until_refused("127.0.0.4", 64);
  ASSERT_EQ(open.size(), 65u) << "an upgrade was refused early";
  for (int i = 0; i < 64; ++i) EXPECT_EQ(open[i]->status(), 101) << "upgrade " << i + 1;
  EXPECT_EQ(open.back()->status(), 429);
  open.pop_back();
  UpgradeFrom other("127.0.0.5", proxy->port());
  EXPECT_EQ(other.status(), 101);
  expect_reached(65);

  // The proxy notices the close a moment later: bounded retries.
  open.pop_back();
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + WAIT;
  std::vector<std::unique_ptr<UpgradeFrom>> again;
  while (status != 101 && std::chrono::steady_clock::now() < deadline) {
    again.push_back(std::make_unique<UpgradeFrom>("127.0.0.4", proxy->port()));
    status = again.back()->status();
    if (status != 101) {
      again.pop_back();
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(status, 101);
}

}  // namespace
}  // namespace pendra::test
