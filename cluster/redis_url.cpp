#include "cluster/redis_url.h"

#include <cstddef>
#include <limits>

namespace pendra {
namespace {

constexpr std::string_view SCHEME = "redis://";
constexpr std::string_view TLS_SCHEME = "rediss://";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]);
    int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Decimal digits only, no sign, at most `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

RedisUrlParse failure(std::string error) { return RedisUrlParse{std::nullopt, std::move(error)}; }

}  // namespace

RedisUrlParse parse_redis_url(std::string_view text) {
  std::string_view s = trim(text);
  if (starts_with_nocase(s, TLS_SCHEME)) return failure("不支持 rediss://（TLS），请使用 redis://");
  if (!starts_with_nocase(s, SCHEME)) return failure("地址必须以 redis:// 开头");
  s.remove_prefix(SCHEME.size());

  RedisUrl url;
  // The user information runs to the last "@": a password may hold "@", "/"
  // or ":" unencoded and is still read whole.
  if (std::size_t at = s.rfind('@'); at != std::string_view::npos) {
    std::string_view info = s.substr(0, at);
    s.remove_prefix(at + 1);
    std::size_t colon = info.find(':');
    if (colon == std::string_view::npos) {
      return failure("用户信息应写作 :密码@ 或 用户名:密码@");
    }
    std::optional<std::string> user = percent_decode(info.substr(0, colon));
    std::optional<std::string> password = percent_decode(info.substr(colon + 1));
    if (!user || !password) return failure("用户名或密码中的百分号编码无效");
    if (password->empty()) {
      if (!user->empty()) return failure("用户名后缺少密码");
    } else {
      url.user = std::move(*user);
      url.password = std::move(*password);
    }
  }

  if (s.find_first_of("?#") != std::string_view::npos) return failure("不支持查询参数");
  std::string_view authority = s;
  std::string_view path;
  if (std::size_t slash = s.find('/'); slash != std::string_view::npos) {
    authority = s.substr(0, slash);
    path = s.substr(slash + 1);
  }

  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return failure("IPv6 地址缺少 ]");
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return failure("IPv6 地址的 ] 后只能是 :端口");
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    std::size_t colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
      if (port_text.find(':') != std::string_view::npos) return failure("IPv6 地址须写在 [ ] 中");
    }
  }
  if (url.host.empty()) return failure("缺少主机名");
  if (has_port) {
    std::optional<std::uint64_t> port = parse_decimal(port_text, 65535);
    if (!port || *port == 0) return failure("端口必须是 1 到 65535 之间的整数");
    url.port = static_cast<std::uint16_t>(*port);
  }

  if (!path.empty()) {
    std::optional<std::uint64_t> db = parse_decimal(path, std::numeric_limits<int>::max());
    if (!db) return failure("数据库编号必须是非负整数");
    url.db = static_cast<unsigned>(*db);
  }
  return RedisUrlParse{std::move(url), {}};
}

std::string mask_redis_url(std::string_view text) {
  std::size_t start = 0;
  if (std::size_t scheme = text.find("://"); scheme != std::string_view::npos) start = scheme + 3;
  std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  std::string_view info = text.substr(start, at - start);
  std::string out(text.substr(0, start));
  if (std::size_t colon = info.find(':'); colon != std::string_view::npos) {
    out.append(info.substr(0, colon + 1));
  }
  out.append("***");
  out.append(text.substr(at));
  return out;
}

}  // namespace pendra
