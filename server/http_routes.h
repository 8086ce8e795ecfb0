#pragma once
// The HTTP decisions of the front, as pure functions of the request: which
// route a request takes, whether an upgrade request passes the WebSocket
// checks, and the texts of every answer. The I/O lives in listener.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pendra {

inline constexpr std::string_view HEALTH_BODY = "Pendra relay OK";
inline constexpr std::string_view TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";
inline constexpr std::string_view ALLOWED_METHODS = "GET,HEAD";
inline constexpr std::string_view WS_PATH = "/ws";

enum class Route {
  Health,            // "/" with GET or HEAD
  WsUpgrade,         // "/ws" with GET or HEAD (HEAD is refused by the checks)
  NotFound,          // any other path
  MethodNotAllowed,  // "/" or "/ws" with another method
};

// The path of a request target: the query is dropped; an absolute-form
// target ("http://host/x?y") gives its path ("/x").
std::string_view request_path(std::string_view target);

Route route_request(std::string_view method, std::string_view target);

// What the WebSocket checks look at. A header is nullopt when the request has
// none of that name (the first one counts when there are several).
struct UpgradeRequest {
  std::string_view method;
  std::optional<std::string_view> connection;
  std::optional<std::string_view> upgrade;
  std::optional<std::string_view> version;
  std::optional<std::string_view> key;
  // Whether the connection can be handed over after the answer: HTTP/1.1 only.
  bool can_upgrade = true;
};

// Which upgrade check failed, for the metrics.
enum class UpgradeCheck : std::uint8_t { method, connection, upgrade, version, key, http_version };

struct Refusal {
  unsigned status;
  std::string_view body;
  UpgradeCheck check;
};

// The first failed upgrade check, in order: method, Connection, Upgrade,
// Sec-WebSocket-Version, Sec-WebSocket-Key, upgradability. nullopt when the
// request may be upgraded.
std::optional<Refusal> check_ws_upgrade(const UpgradeRequest& req);

// Sec-WebSocket-Accept for a client key: Base64 of SHA-1(key + the RFC 6455
// GUID). Works for a key of any length, since the checks above only require
// the header to exist.
std::string ws_accept_key(std::string_view key);

// The complete 101 answer, headers only.
std::string ws_upgrade_response(std::string_view key);

}  // namespace pendra
