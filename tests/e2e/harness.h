#pragma once
// End-to-end test support: the real pendra-server binary started on a free
// loopback port with its stdout and stderr captured, and small blocking
// clients for raw TCP, HTTP and WebSocket with bounded waits.

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "base/net.h"
#include "tests/e2e/external.h"

namespace pendra::test {

using namespace std::chrono_literals;
inline constexpr auto WAIT = 10s;  // upper bound for anything expected to happen

// A port that was free a moment ago on every IPv4 interface.
std::uint16_t pick_free_port();

// The pendra-server binary under test: PENDRA_SERVER when set (the
// sanitizer builds run this program, built once without sanitizers, against
// their own instrumented server), else the one built beside this program.
const char* server_binary();

// The sanitizers that server was built with ("address,undefined",
// "thread"), empty for none: PENDRA_SERVER_SANITIZE when PENDRA_SERVER is
// set, else this program's own build flags.
const std::string& server_sanitizer();

class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> args;                   // after the program name
    std::optional<std::string> pendra_port_env;      // PENDRA_PORT, unset when nullopt
    bool wait_for_banner = true;
    std::optional<std::uint64_t> max_open_files;     // RLIMIT_NOFILE for the server
    // Further environment variables (name, value). PENDRA_REDIS is unset
    // unless given here, so a developer's own setting never turns the
    // single-node tests into cluster nodes.
    std::vector<std::pair<std::string, std::string>> env;
  };

  explicit ServerProcess(Options options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts a server on a free port ("--port N") and waits for its banner,
  // retrying on another port if that one was taken meanwhile. `env` as in
  // Options.
  static std::unique_ptr<ServerProcess> start(std::vector<std::pair<std::string, std::string>> env = {});

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

  std::string stdout_text();
  std::string stderr_text();
  // Event-log lines with the "[stamp] " prefix removed, e.g. "#1 连接建立 来源=…".
  std::vector<std::string> log_lines();
  // Plain stderr lines, unchanged.
  std::vector<std::string> stderr_lines();

  // Waits until stdout contains `text`. False on timeout or exit.
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout = WAIT);
  // The same for standard error. Output of the two streams is read by two
  // threads, so a line written to stderr before the banner may be seen after it.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout = WAIT);
  // Waits until some log line (prefix removed) equals `line`.
  bool wait_for_log(const std::string& line, std::chrono::milliseconds timeout = WAIT);
  // Waits until some log line starts with `prefix`; returns it.
  std::optional<std::string> wait_for_log_prefix(const std::string& prefix, std::chrono::milliseconds timeout = WAIT);
  // Waits until `count` log lines satisfy `pred`.
  bool wait_for_log_count(const std::function<bool(const std::string&)>& pred, std::size_t count,
                          std::chrono::milliseconds timeout = WAIT);
  // Waits for the process to exit; returns its exit status (or 128+signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = WAIT);
  bool running();
  // Sends `signal` to the server and waits for it to exit.
  std::optional<int> kill_and_wait(int signal = SIGKILL);

 private:
  void reader(int fd, std::string* sink);

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::optional<int> exit_status_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  std::thread out_thread_, err_thread_;
};

// The "[YYYY-MM-DD HH:MM:SS] " stamp of an event-log line removed; nullopt
// when the line has no well-formed stamp.
std::optional<std::string> strip_stamp(const std::string& line);

// A blocking TCP client with bounded waits.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  void send(std::string_view bytes);
  // Reads one HTTP response (headers only for a HEAD request).
  http::response<http::string_body> read_response(bool head = false, std::chrono::milliseconds timeout = WAIT);
  // True when the server closes the connection within the timeout (any
  // further bytes are discarded).
  bool closed_by_server(std::chrono::milliseconds timeout = WAIT);
  // Reads whatever arrives until `count` bytes or timeout.
  std::string read_bytes(std::size_t count, std::chrono::milliseconds timeout = WAIT);
  tcp::socket& socket() { return socket_; }
  std::uint16_t local_port() const;

 private:
  // Runs the io_context until `done` or the deadline; on the deadline the
  // pending operation is cancelled (and run to its end) and false returned.
  bool run_until_done(const bool& done, std::chrono::steady_clock::time_point deadline);

  net::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// One request on a fresh connection; returns the response.
http::response<http::string_body> http_request(std::uint16_t port, const std::string& raw_request, bool head = false);

// A blocking WebSocket client on "/ws" (or another request target, such as
// "/ws?room=1234" for a proxy that places rooms). Every wait is bounded; a
// timeout throws std::runtime_error so the test fails instead of hanging.
class WsClient {
 public:
  explicit WsClient(std::uint16_t port, const std::string& target = "/ws");
  ~WsClient();

  void send_text(std::string_view text);
  void send_binary(std::string_view bytes);

  struct Message {
    bool binary;
    std::string data;
  };
  Message read(std::chrono::milliseconds timeout = WAIT);
  std::string read_text(std::chrono::milliseconds timeout = WAIT);    // fails on a binary message
  std::string read_binary(std::chrono::milliseconds timeout = WAIT);  // fails on a text message

  // Sends {"action":"ping"} and reads until its pong; returns everything that
  // came before it. Proves that nothing else was queued for this client.
  std::vector<Message> drain_until_pong();

  // Sends a close frame (normal closure) and waits for the server's answer or
  // the end of the stream.
  void close();
  // Drops the TCP connection without a close frame.
  void drop();

  std::uint16_t local_port() const { return local_port_; }
  websocket::stream<tcp::socket>& stream() { return ws_; }

 private:
  template <class Start>
  void run(Start&& start, std::chrono::milliseconds timeout, const char* what);

  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::uint16_t local_port_ = 0;
};

//------------------------------------------------------------------------------
// Deployments: the same device-visible behaviour is checked against one
// node and against a cluster of nodes that share their rooms through Redis.

enum class Topology {
  Single,    // one pendra-server, no PENDRA_REDIS: the server as it always was
  Cluster3,  // three pendra-server nodes with PENDRA_REDIS naming one redis-server
};

// "Single" / "Cluster3", also the suffix of a parametrised test's name.
const char* topology_name(Topology topology);
inline void PrintTo(Topology topology, std::ostream* out) { *out << topology_name(topology); }
struct TopologyName {
  std::string operator()(const ::testing::TestParamInfo<Topology>& info) const { return topology_name(info.param); }
};
// Every topology, for INSTANTIATE_TEST_SUITE_P.
inline const auto EVERY_TOPOLOGY = ::testing::Values(Topology::Single, Topology::Cluster3);


// One node, or N nodes and the redis-server they share, all started on free
// loopback ports and stopped by their PIDs when the object goes. Device i
// of a test connects to node i % N, so the devices of a room are spread
// over the nodes in the order the test numbers them.
class Deployment {
 public:
  // Starts everything; throws when something does not come up.
  explicit Deployment(Topology topology);
  ~Deployment();
  Deployment(const Deployment&) = delete;
  Deployment& operator=(const Deployment&) = delete;

  Topology topology() const { return topology_; }
  bool clustered() const { return redis_ != nullptr; }
  std::size_t node_count() const { return nodes_.size(); }
  std::size_t node_of(std::size_t device) const { return device % nodes_.size(); }
  ServerProcess& node(std::size_t k) { return *nodes_.at(k); }
  // The shared store; nullptr for a single node.
  RedisProcess* redis() { return redis_.get(); }
  std::uint16_t port_of(std::size_t device) const { return nodes_.at(node_of(device))->port(); }

  // A device connected to a node, with the number the node gave it in its
  // opening log line ("#3 连接建立 来源=127.0.0.1:PORT").
  struct Connected {
    std::unique_ptr<WsClient> ws;
    std::size_t node = 0;
    int number = 0;
  };
  // Connects device `device` to its node and waits for that node's opening
  // line for it (its number is 0 when the line does not come). Blocking.
  Connected connect_device(std::size_t device, const std::string& target = "/ws");
  // The same for a node chosen by the caller.
  Connected connect_to_node(std::size_t node, const std::string& target = "/ws");

  // Every node's event-log lines (stamps removed), node after node.
  std::vector<std::string> log_lines();
  // Every node's standard error under a heading, for failure messages.
  std::string describe_logs();

 private:
  Topology topology_;
  std::unique_ptr<RedisProcess> redis_;
  std::vector<std::unique_ptr<ServerProcess>> nodes_;
};

// The fixture of the tests that run on every topology: parametrised by it.
class DeploymentTest : public ::testing::TestWithParam<Topology> {
 protected:
  void SetUp() override;

  bool single() const { return GetParam() == Topology::Single; }
  Deployment& deployment() { return *deployment_; }
  // The one node of a single-node deployment (node 0 of a cluster).
  ServerProcess& server() { return deployment_->node(0); }

  // Connects device `device` to its node and checks that the node numbered
  // it next among this test's connections to that node: one node numbers
  // #1, #2, #3 in the order of the calls, and each node of a cluster does
  // the same for its own devices.
  std::unique_ptr<WsClient> connect(std::size_t device);
  // The number device `device` got from its node (0 when never connected).
  int number_of(std::size_t device) const;

  // After device `device` has left its room (closed or dropped), before
  // something that depends on the leave having reached every node. A
  // single node has handled it once its log says so, which the callers
  // check. A cluster node hands the leave to the store without waiting and
  // nothing a device sees marks its arrival: this waits for the node's
  // closing line of the device, then half a second. Blocking.
  void await_leave(std::size_t device);

  std::unique_ptr<Deployment> deployment_;

 private:
  std::vector<int> opened_;   // connections per node, through connect()
  std::vector<int> numbers_;  // by device index
};

// Helpers for the relay protocol.
std::string join_json(const std::string& room);
std::string announce_json(const std::string& hex64);
std::string hex_identity(std::uint8_t first_byte, std::uint8_t fill = 0x11);
std::string identity_bytes(std::uint8_t first_byte, std::uint8_t fill = 0x11);  // the 32 bytes of hex_identity
// {"action":"joined","members":N,"role":"first"|"member"}
std::string joined_json(int members, bool first);
// {"action":"peer_joined","members":N}
std::string peer_joined_json(int members);
inline const std::string PEER_LEFT_JSON = R"({"action":"peer_left"})";

}  // namespace pendra::test
