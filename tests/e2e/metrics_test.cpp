// The metrics listener end to end: a real Prometheus (Debian's) scrapes
// the server through the scrape configuration shipped in deploy/prometheus,
// a scripted workload runs, and its figures are read back through
// Prometheus's query API. Also what the listener refuses at start, and
// that promtool accepts what it writes.

#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/external.h"
#include "tests/e2e/harness.h"

namespace pendra::test {
namespace {

std::filesystem::path source_root() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string get(std::uint16_t port, const std::string& target) {
  auto res = http_request(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return res.result_int() == 200 ? res.body() : std::string();
}

// A Prometheus of the test's own on a free loopback port, scraping every
// second the targets it is given, with the shipped one-node configuration
// (its alert rules included) pointed at them.
class PrometheusProcess {
 public:
  explicit PrometheusProcess(const std::vector<std::uint16_t>& targets) : port_(pick_free_port()) {
    auto binary = find_program("prometheus");
    if (!binary) throw std::runtime_error("prometheus is not installed (scripts/deps installs it)");
    const auto deploy = source_root() / "deploy/prometheus";
    std::string config = read_file(deploy / "prometheus-one-node.yml");
    std::string list;
    for (std::uint16_t t : targets) list += std::string(list.empty() ? "" : ", ") + "\"127.0.0.1:" + std::to_string(t) + "\"";
    config = replace_once(config, R"(targets: \["127\.0\.0\.1:9100"\])", "targets: [" + list + "]");
    config = replace_once(config, "scrape_interval: 15s", "scrape_interval: 1s\n  scrape_timeout: 1s");
    write_file(dir_.path() / "prometheus.yml", config);
    std::filesystem::copy_file(deploy / "pendra-alerts.yml", dir_.path() / "pendra-alerts.yml");
    process_ = std::make_unique<ExternalProcess>(
        std::vector<std::string>{*binary, "--config.file=" + (dir_.path() / "prometheus.yml").string(),
                                 "--storage.tsdb.path=" + (dir_.path() / "data").string(),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
        dir_.path() / "prometheus.log");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (!get(port_, "/-/ready").empty()) return;
      } catch (const std::exception&) {
      }
      if (!process_->running()) break;
      std::this_thread::sleep_for(200ms);
    }
    throw std::runtime_error("prometheus did not become ready:\n" + process_->output());
  }

  // The value of an instant query whose answer is one sample, nullopt
  // when it has none (yet).
  std::optional<double> query(const std::string& expr) {
    std::string body;
    try {
      body = get(port_, "/api/v1/query?query=" + url_encode(expr));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (body.empty()) return std::nullopt;
    boost::json::value v = boost::json::parse(body);
    const auto& result = v.at("data").at("result").as_array();
    if (result.size() != 1) return std::nullopt;
    return std::stod(std::string(result[0].at("value").as_array()[1].as_string()));
  }

  // Waits until `expr` has the value `want`; returns the last value seen.
  std::optional<double> await(const std::string& expr, double want, std::chrono::seconds bound = 30s) {
    std::optional<double> seen;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      seen = query(expr);
      if (seen && *seen == want) return seen;
      std::this_thread::sleep_for(250ms);
    }
    return seen;
  }

  std::string output() const { return process_->output(); }

 private:
  static std::string replace_once(const std::string& text, const std::string& pattern, const std::string& with) {
    std::regex re(pattern);
    auto count = std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
    if (count != 1) throw std::runtime_error("deploy/prometheus/prometheus-one-node.yml changed: " + pattern);
    return std::regex_replace(text, re, with);
  }

  std::uint16_t port_;
  TempDir dir_;
  std::unique_ptr<ExternalProcess> process_;
};

std::string frame(std::uint8_t kind, std::size_t size) {
  std::string f(size, 'x');
  f[0] = static_cast<char>(kind);
  return f;
}

// Reads `expr` for one instance through Prometheus and expects `want`.
#define EXPECT_METRIC(prom, expr, want)                                                  \
  do {                                                                                   \
    auto seen_ = (prom).await(expr, want);                                               \
    EXPECT_TRUE(seen_ && *seen_ == (want)) << (expr) << " = " << (seen_ ? *seen_ : -1.0) \
                                           << ", expected " << (want);                   \
  } while (0)

// Devices join, send frames of known kinds and sizes, and leave: the
// counters move by exactly that, and the levels come back to zero.
TEST(Metrics, AScriptedWorkloadAsPrometheusSeesIt) {
  const std::uint16_t metrics_port = pick_free_port();
  auto server = ServerProcess::start({{"PENDRA_METRICS", "127.0.0.1:" + std::to_string(metrics_port)}});
  EXPECT_TRUE(server->wait_for_log("#0 指标接口已启动 地址=127.0.0.1:" + std::to_string(metrics_port) + " 路径=/metrics"));
  PrometheusProcess prom({metrics_port});
  const std::string me = "{instance=\"127.0.0.1:" + std::to_string(metrics_port) + "\"}";
  const auto m = [&](const std::string& name) { return name + me; };
  const auto labelled = [&](const std::string& name, const std::string& label) {
    return name + "{instance=\"127.0.0.1:" + std::to_string(metrics_port) + "\"," + label + "}";
  };
  EXPECT_METRIC(prom, "up" + me, 1);

  {
    WsClient a(server->port()), b(server->port()), c(server->port());
    a.send_text(join_json("4821"));
    EXPECT_EQ(a.read_text(), joined_json(1, true));
    b.send_text(join_json("4821"));
    EXPECT_EQ(b.read_text(), joined_json(2, false));
    EXPECT_EQ(a.read_text(), peer_joined_json(2));
    c.send_text(join_json("5555"));  // alone in its room
    EXPECT_EQ(c.read_text(), joined_json(1, true));
    EXPECT_METRIC(prom, m("pendra_connections"), 3);
    EXPECT_METRIC(prom, m("pendra_devices_joined"), 3);
    EXPECT_METRIC(prom, m("pendra_rooms"), 2);

    for (int i = 0; i < 5; ++i) a.send_binary(frame(0x02, 100));  // broadcast
    for (int i = 0; i < 2; ++i) a.send_binary(frame(0x01, 50));   // key
    // Directed at an identity nobody announced: the members without one
    // get it.
    for (int i = 0; i < 3; ++i) b.send_binary(std::string(1, '\x03') + identity_bytes(0x7f) + std::string(7, 'y'));
    for (int i = 0; i < 4; ++i) c.send_binary(frame(0x02, 10));  // nobody else in its room
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(b.read().binary);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(a.read().binary);
    a.send_text(R"({"action":"ping"})");
    EXPECT_EQ(a.read_text(), R"({"action":"pong"})");
    a.stream().ping({});
    a.close();
    b.close();
    c.drop();
  }

  EXPECT_METRIC(prom, labelled("pendra_frames_total", "kind=\"broadcast\""), 9);
  EXPECT_METRIC(prom, labelled("pendra_frames_total", "kind=\"key\""), 2);
  EXPECT_METRIC(prom, labelled("pendra_frames_total", "kind=\"directed\""), 3);
  EXPECT_METRIC(prom, m("pendra_frame_bytes_total"), 5 * 100 + 2 * 50 + 3 * 40 + 4 * 10);
  EXPECT_METRIC(prom, m("pendra_deliveries_total"), 10);
  EXPECT_METRIC(prom, labelled("pendra_frames_undelivered_total", "reason=\"no_member\""), 4);
  EXPECT_METRIC(prom, labelled("pendra_pings_total", "protocol=\"json\""), 1);
  EXPECT_METRIC(prom, labelled("pendra_pings_total", "protocol=\"websocket\""), 1);
  EXPECT_METRIC(prom, m("pendra_connections_total"), 3);
  EXPECT_METRIC(prom, labelled("pendra_closes_total", "code=\"1000\""), 2);
  EXPECT_METRIC(prom, labelled("pendra_closes_total", "code=\"none\""), 1);
  EXPECT_METRIC(prom, m("pendra_join_duration_seconds_count"), 3);
  EXPECT_METRIC(prom, m("pendra_connections"), 0);
  EXPECT_METRIC(prom, m("pendra_devices_joined"), 0);
  EXPECT_METRIC(prom, m("pendra_rooms"), 0);
  EXPECT_METRIC(prom, m("pendra_queued_bytes"), 0);
  EXPECT_TRUE(prom.query(m("process_resident_memory_bytes")).value_or(0) > 0);
  EXPECT_TRUE(prom.query(m("process_open_fds")).value_or(0) > 0);
  EXPECT_TRUE(prom.query("absent(pendra_cluster_link_up)").value_or(0) == 1);  // a single node
  // The relay's log is what it always was: only the listener's start line
  // is new.
  std::vector<std::string> mentions;
  for (const std::string& line : server->log_lines()) {
    if (line.find("指标") != std::string::npos) mentions.push_back(line);
  }
  EXPECT_EQ(mentions.size(), 1u);
}

// What a scrape answers: promtool's own checks pass, and the device port
// still knows no /metrics.
TEST(Metrics, TheExpositionPassesPromtoolAndTheDevicePortHasNoMetrics) {
  auto promtool = find_program("promtool");
  ASSERT_TRUE(promtool) << "promtool is not installed (scripts/deps installs prometheus)";
  const std::uint16_t metrics_port = pick_free_port();
  auto server = ServerProcess::start({{"PENDRA_METRICS", "127.0.0.1:" + std::to_string(metrics_port)}});
  {
    WsClient a(server->port());
    a.send_text(join_json("1234"));
    EXPECT_EQ(a.read_text(), joined_json(1, true));
  }
  auto res = http_request(metrics_port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  TempDir dir;
  write_file(dir.path() / "scrape.txt", res.body());
  const std::string command = *promtool + " check metrics < " + (dir.path() / "scrape.txt").string() + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buf[512];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) said.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << said;
  EXPECT_EQ(said, "") << res.body();

  EXPECT_EQ(http_request(metrics_port, "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", true).result_int(), 200);
  EXPECT_EQ(http_request(metrics_port, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n").result_int(), 405);
  EXPECT_EQ(http_request(metrics_port, "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 404);
  EXPECT_EQ(http_request(server->port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 404);
}

// A malformed address, or one that cannot be bound, stops the start with a
// line that says so and status 1, as the device port's does.
TEST(Metrics, AnAddressThatCannotServeIsRefusedAtStart) {
  net::io_context io;
  tcp::acceptor held(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const std::string taken = "127.0.0.1:" + std::to_string(held.local_endpoint().port());
  struct Case {
    std::string value;
    std::string line;
  };
  const Case cases[] = {
      {"9100", "PENDRA_METRICS 无效：9100：应为 地址:端口，例如 127.0.0.1:9100"},
      {"127.0.0.1:99999", "PENDRA_METRICS 无效：127.0.0.1:99999：端口无效，应为 1 到 65535"},
      {"metrics.local:9100", "PENDRA_METRICS 无效：metrics.local:9100：地址无效，应为 IPv4 地址或方括号内的 IPv6 地址"},
      {taken, "无法监听指标地址 " + taken + "：Address already in use"},
  };
  for (const Case& c : cases) {
    ServerProcess server({.args = {"--port", std::to_string(pick_free_port())},
                          .wait_for_banner = false,
                          .env = {{"PENDRA_METRICS", c.value}}});
    EXPECT_EQ(server.wait_exit(), 1) << c.value;
    EXPECT_EQ(server.stderr_lines(), std::vector<std::string>{c.line}) << c.value;
    EXPECT_EQ(server.stdout_text(), "") << c.value;
  }
}

// Two nodes on one Redis: frames that cross are counted as sent by one
// node and received and delivered by the other, and the link's gauge falls
// to 0 on both when Redis stops.
TEST(Metrics, ClusterNodesCountWhatCrossesAndShowTheLinkDown) {
  auto redis = RedisProcess::start();
  std::vector<std::uint16_t> metrics_ports;
  std::vector<std::unique_ptr<ServerProcess>> nodes;
  for (int k = 0; k < 2; ++k) {
    metrics_ports.push_back(pick_free_port());
    nodes.push_back(ServerProcess::start(
        {{"PENDRA_REDIS", redis->url()}, {"PENDRA_METRICS", "127.0.0.1:" + std::to_string(metrics_ports.back())}}));
  }
  PrometheusProcess prom(metrics_ports);
  const auto on = [&](int k, const std::string& name) {
    return name + "{instance=\"127.0.0.1:" + std::to_string(metrics_ports[k]) + "\"}";
  };
  for (int k = 0; k < 2; ++k) EXPECT_METRIC(prom, on(k, "pendra_cluster_link_up"), 1);

  WsClient a(nodes[0]->port()), b(nodes[1]->port());
  a.send_text(join_json("7300"));
  EXPECT_EQ(a.read_text(), joined_json(1, true));
  b.send_text(join_json("7300"));
  EXPECT_EQ(b.read_text(), joined_json(2, false));
  EXPECT_EQ(a.read_text(), peer_joined_json(2));
  for (int i = 0; i < 6; ++i) a.send_binary(frame(0x02, 200));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(b.read_binary(), frame(0x02, 200));

  EXPECT_METRIC(prom, on(0, "pendra_cluster_frames_sent_total"), 6);
  EXPECT_METRIC(prom, on(1, "pendra_cluster_frames_received_total"), 6);
  EXPECT_METRIC(prom, on(1, "pendra_deliveries_total"), 6);
  EXPECT_METRIC(prom, on(0, "pendra_deliveries_total"), 0);
  EXPECT_METRIC(prom, "sum(pendra_devices_joined)", 2);
  EXPECT_METRIC(prom, "sum(pendra_cluster_frames_lost_total)", 0);
  EXPECT_TRUE(prom.query(on(0, "pendra_redis_round_trip_seconds_count")).value_or(0) > 0);

  redis->stop();
  for (int k = 0; k < 2; ++k) {
    EXPECT_METRIC(prom, on(k, "pendra_cluster_link_up"), 0);
    EXPECT_METRIC(prom, on(k, "pendra_cluster_outages_total"), 1);
  }
  // The devices are still served, each on its own node.
  EXPECT_METRIC(prom, "sum(pendra_connections)", 2);
}

}  // namespace
}  // namespace pendra::test
