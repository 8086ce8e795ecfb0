#pragma once
// The shared store's address as given in PENDRA_REDIS: reading it (pure, errors
// as values) and the form shown in the log, with the password hidden.
//
// Accepted forms:
//   redis://host                      port 6379, database 0, no password
//   redis://host:6380/2               database 2
//   redis://:password@host:6379/2     AUTH password
//   redis://user:password@host/0      AUTH user password (Redis ACL users)
//   redis://[::1]:6379                an IPv6 address in brackets
// User and password may be percent-encoded ("%40" for "@"). The user
// information ends at the last "@", so a password holding "@" or "/" still
// reads right (and is still hidden in the log).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pendra {

inline constexpr std::uint16_t DEFAULT_REDIS_PORT = 6379;

struct RedisUrl {
  std::string host;  // a name or an address; an IPv6 address without brackets
  std::uint16_t port = DEFAULT_REDIS_PORT;
  std::string user;                     // empty: AUTH with the password alone
  std::optional<std::string> password;  // absent: no AUTH
  unsigned db = 0;                      // SELECTed when not 0

  friend bool operator==(const RedisUrl&, const RedisUrl&) = default;
};

// The outcome of reading a URL: the address, or what is wrong with the text.
struct RedisUrlParse {
  std::optional<RedisUrl> url;
  std::string error;  // a Chinese sentence for the start-up error line; empty when `url` is set
};

// Reads `text` (ASCII white space around it is ignored). Pure.
RedisUrlParse parse_redis_url(std::string_view text);

// `text` as typed, with the password (everything between the user's ":" and
// the last "@") replaced by "***"; a lone user information part without ":"
// is hidden whole, since it may be a password. Text without user information
// comes back unchanged. Pure; works on text that does not parse too.
std::string mask_redis_url(std::string_view text);

}  // namespace pendra
