#pragma once
// End-to-end test support: the real pendra-server binary started on a free
// loopback port with its stdout and stderr captured, and small blocking
// clients for raw TCP, HTTP and WebSocket with bounded waits.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/net.h"

namespace pendra::test {

using namespace std::chrono_literals;
inline constexpr auto WAIT = 10s;  // upper bound for anything expected to happen

// A port that was free a moment ago on every IPv4 interface.
std::uint16_t pick_free_port();

class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> args;                   // after the program name
    std::optional<std::string> pendra_port_env;      // PENDRA_PORT, unset when nullopt
    bool wait_for_banner = true;
    std::optional<std::uint64_t> max_open_files;     // RLIMIT_NOFILE for the server
  };

  explicit ServerProcess(Options options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts a server on a free port ("--port N") and waits for its banner,
  // retrying on another port if that one was taken meanwhile.
  static std::unique_ptr<ServerProcess> start();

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

// A blocking WebSocket client on "/ws". Every wait is bounded; a timeout
// throws std::runtime_error so the test fails instead of hanging.
class WsClient {
 public:
  explicit WsClient(std::uint16_t port);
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

// Helpers for the relay protocol.
std::string join_json(const std::string& room);
std::string announce_json(const std::string& hex64);
std::string hex_identity(std::uint8_t first_byte, std::uint8_t fill = 0x11);
std::string identity_bytes(std::uint8_t first_byte, std::uint8_t fill = 0x11);  // the 32 bytes of hex_identity

}  // namespace pendra::test
