#pragma once
// Helpers for the abuse tests: hand-built client frames (so a test can send
// exactly the bytes a broken or hostile device would), a raw WebSocket peer
// on top of RawClient, and readings of the server process from /proc.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "tests/e2e/harness.h"

namespace pendra::test {

// True when the server under test is a sanitizer build. Their allocators
// keep freed memory resident (quarantine, shadow memory), so a bound on the
// server's resident memory only means something without them.
inline const bool kSanitizedBuild = !server_sanitizer().empty();

// First byte of a frame: FIN bit, reserved bits and opcode.
inline constexpr std::uint8_t FIN = 0x80;
inline constexpr std::uint8_t RSV1 = 0x40;
inline constexpr std::uint8_t OP_CONTINUATION = 0x0, OP_TEXT = 0x1, OP_BINARY = 0x2, OP_CLOSE = 0x8, OP_PING = 0x9;

// The header of a client frame: first byte, then the mask bit with the
// length in its shortest form (7, 16 or 64 bits) unless `length_bytes` forces
// 0, 2 or 8 extra length bytes, then the 4-byte key when masked. The caller
// decides whether any payload follows and how much of it.
std::string frame_header(std::uint8_t first_byte, std::uint64_t length, bool masked = true,
                         std::uint32_t mask_key = 0x37fa213d, std::optional<int> length_bytes = std::nullopt);

// A whole client frame: header and payload, masked with `mask_key` unless
// `masked` is false.
std::string client_frame(std::uint8_t first_byte, std::string_view payload, bool masked = true,
                         std::uint32_t mask_key = 0x37fa213d);

// `n` bytes from a fixed seed.
std::string seeded_bytes(std::size_t n, unsigned seed);

// The opening request of a WebSocket on "/ws".
std::string upgrade_request();

// A WebSocket peer that writes raw bytes: RawClient after a 101 answer.
class RawWs {
 public:
  // Connects and sends the upgrade request followed by `trailing` in one
  // write; reads the 101 answer unless `read_answer` is false.
  explicit RawWs(std::uint16_t port, std::string_view trailing = "", bool read_answer = true);

  void send(std::string_view bytes) { client_.send(bytes); }
  // Sends a masked text message in one frame.
  void send_text(std::string_view text) { send(client_frame(FIN | OP_TEXT, text)); }

  struct Frame {
    std::uint8_t first_byte;
    std::string payload;
  };
  // Reads one server frame; nullopt on timeout or end of stream.
  std::optional<Frame> read_frame(std::chrono::milliseconds timeout = WAIT);

  // True when the server closes the connection within the timeout.
  bool closed_by_server(std::chrono::milliseconds timeout = WAIT) { return client_.closed_by_server(timeout); }
  // Drops the connection with a TCP reset (SO_LINGER 0) instead of a FIN.
  void reset();

  std::uint16_t local_port() const { return client_.local_port(); }
  RawClient& raw() { return client_; }

 private:
  RawClient client_;
};

// The "#N" of the connection whose opening line names 127.0.0.1:`port`;
// empty when no such line appears within the timeout.
std::string conn_label(ServerProcess& server, std::uint16_t port, std::chrono::milliseconds timeout = WAIT);

// Readings of a process from /proc.
std::uint64_t rss_kib(pid_t pid);            // VmRSS
std::uint64_t peak_rss_kib(pid_t pid);       // VmHWM, the peak so far
// Entries of /proc/<pid>/fd, those numbered below `below` only.
std::size_t open_fds(pid_t pid, int below = std::numeric_limits<int>::max());
std::chrono::milliseconds cpu_time(pid_t pid);  // user + system time so far

// A blocking TCP connection to 127.0.0.1:`port` as a bare descriptor, for
// tests that hold hundreds of them; -1 on failure, with errno set.
int connect_loopback(std::uint16_t port);

// Raises this process's soft RLIMIT_NOFILE to at least `wanted` when the hard
// limit allows; false when it does not.
bool ensure_open_files(std::uint64_t wanted);

// Summary of a set of delays, for the report lines of the tests.
struct DelayStats {
  std::size_t count = 0;
  std::chrono::microseconds max{0}, p50{0}, p99{0};
};
DelayStats delay_stats(std::vector<std::chrono::microseconds> delays);

}  // namespace pendra::test
