#include "tests/e2e/abuse_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pendra::test {

std::string frame_header(std::uint8_t first_byte, std::uint64_t length, bool masked, std::uint32_t mask_key,
                         std::optional<int> length_bytes) {
  int extra = length_bytes ? *length_bytes : length < 126 ? 0 : length <= 0xFFFF ? 2 : 8;
  std::string out(1, static_cast<char>(first_byte));
  std::uint8_t second = masked ? 0x80 : 0x00;
  if (extra == 0) {
    out.push_back(static_cast<char>(second | static_cast<std::uint8_t>(length)));
  } else {
    out.push_back(static_cast<char>(second | (extra == 2 ? 126 : 127)));
    for (int i = extra - 1; i >= 0; --i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  }
  if (masked) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((mask_key >> (8 * i)) & 0xFF));
  }
  return out;
}

std::string client_frame(std::uint8_t first_byte, std::string_view payload, bool masked, std::uint32_t mask_key) {
  std::string out = frame_header(first_byte, payload.size(), masked, mask_key);
  std::size_t start = out.size();
  out.append(payload);
  if (masked) {
    const std::uint8_t key[4] = {static_cast<std::uint8_t>(mask_key >> 24), static_cast<std::uint8_t>(mask_key >> 16),
                                 static_cast<std::uint8_t>(mask_key >> 8), static_cast<std::uint8_t>(mask_key)};
    for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ key[i % 4]);
  }
  return out;
}

std::string seeded_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string upgrade_request() {
  return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

//------------------------------------------------------------------------------

RawWs::RawWs(std::uint16_t port, std::string_view trailing, bool read_answer) : client_(port) {
  client_.send(upgrade_request() + std::string(trailing));
  if (!read_answer) return;
  // Byte by byte, so nothing the server sends after the answer is consumed.
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    std::string b = client_.read_bytes(1);
    if (b.empty()) throw std::runtime_error("no complete upgrade answer; got: " + head);
    head += b;
    if (head.size() > 4096) throw std::runtime_error("upgrade answer too long");
  }
  if (head.rfind("HTTP/1.1 101 ", 0) != 0) throw std::runtime_error("upgrade refused: " + head);
}

std::optional<RawWs::Frame> RawWs::read_frame(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       deadline - std::chrono::steady_clock::now()));
  };
  std::string head = client_.read_bytes(2, left());
  if (head.size() < 2) return std::nullopt;
  std::uint64_t length = static_cast<std::uint8_t>(head[1]) & 0x7F;
  if (length >= 126) {
    std::size_t n = length == 126 ? 2 : 8;
    std::string ext = client_.read_bytes(n, left());
    if (ext.size() < n) return std::nullopt;
    length = 0;
    for (unsigned char c : ext) length = (length << 8) | c;
  }
  if (static_cast<std::uint8_t>(head[1]) & 0x80) return std::nullopt;  // a server never masks
  std::string payload = client_.read_bytes(length, left());
  if (payload.size() < length) return std::nullopt;
  return Frame{static_cast<std::uint8_t>(head[0]), std::move(payload)};
}

void RawWs::reset() {
  error_code ignored;
  client_.socket().set_option(net::socket_base::linger(true, 0), ignored);
  client_.socket().close(ignored);
}

std::string conn_label(ServerProcess& server, std::uint16_t port, std::chrono::milliseconds timeout) {
  const std::string tail = " 连接建立 来源=127.0.0.1:" + std::to_string(port);
  auto matches = [&](const std::string& l) {
    return l.size() > tail.size() && l[0] == '#' && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (!server.wait_for_log_count(matches, 1, timeout)) return "";
  for (const auto& l : server.log_lines()) {
    if (matches(l)) return l.substr(0, l.size() - tail.size());
  }
  return "";
}

//------------------------------------------------------------------------------

namespace {
// A "Name:  N kB" field of /proc/<pid>/status, in KiB; 0 when absent.
std::uint64_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()));
  }
  return 0;
}
}  // namespace

std::uint64_t rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }
std::uint64_t peak_rss_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

std::size_t open_fds(pid_t pid, int below) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (std::atoi(it->path().filename().c_str()) < below) ++n;
  }
  return n;
}

std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return std::chrono::milliseconds(0);
  // After the command name: state is field 3, utime and stime fields 14 and 15.
  std::istringstream rest(text.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  long ticks = ::sysconf(_SC_CLK_TCK);
  return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<unsigned long long>(ticks));
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool ensure_open_files(std::uint64_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < wanted) {
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < wanted) return false;
    lim.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  }
  return true;
}

DelayStats delay_stats(std::vector<std::chrono::microseconds> delays) {
  DelayStats s;
  s.count = delays.size();
  if (delays.empty()) return s;
  std::sort(delays.begin(), delays.end());
  s.max = delays.back();
  s.p50 = delays[delays.size() / 2];
  s.p99 = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
  return s;
}

}  // namespace pendra::test
