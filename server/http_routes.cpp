/*
 * Turns a request's method, target and headers into a route, a refusal or a finished 101 answer,
 * without I/O or shared state. serve_http calls route_request first, which reduces the target
 * through request_path; a WebSocket route then goes to check_ws_upgrade, and once that returns
 * nullopt the client's key goes to ws_upgrade_response. The views returned here point into the
 * request or into string literals, so the request must outlive them.
 */
#include "server/http_routes.h"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

namespace pendra {
namespace {

// Folds ASCII letters only, whatever the locale: 'U' (85) becomes 'u' (117), and bytes above 127
// must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Tries every offset, so "keep-alive, Upgrade" matches "upgrade" at offset 12.
bool contains_lowercased(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (iequals(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

}  // namespace

std::string_view request_path(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      std::size_t slash = rest.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      if (target.starts_with('?')) return "/";
      break;
    }
  }
  std::size_t q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// The path is judged before the method, so POST to an unknown path is NotFound, not
// MethodNotAllowed.
Route route_request(std::string_view method, std::string_view target) {
  std::string_view path = request_path(target);
  bool health = path == "/";
  bool ws = path == WS_PATH;
  if (!health && !ws) return Route::NotFound;
  if (method != "GET" && method != "HEAD") return Route::MethodNotAllowed;
  return health ? Route::Health : Route::WsUpgrade;
}

std::optional<Refusal> check_ws_upgrade(const UpgradeRequest& req) {
  // HEAD on WS_PATH passes route_request and is turned away here.
  if (req.method != "GET") return Refusal{405, "Request method must be `GET`", UpgradeCheck::method};
  if (!req.connection || !contains_lowercased(*req.connection, "upgrade"))
    return Refusal{400, "Connection header did not include 'upgrade'", UpgradeCheck::connection};
  if (!req.upgrade || !iequals(*req.upgrade, "websocket"))
    return Refusal{400, "`Upgrade` header did not include 'websocket'", UpgradeCheck::upgrade};
  if (!req.version || *req.version != "13")
    return Refusal{400, "`Sec-WebSocket-Version` header did not include '13'", UpgradeCheck::version};
  if (!req.key) return Refusal{400, "`Sec-WebSocket-Key` header missing", UpgradeCheck::key};
  if (!req.can_upgrade) return Refusal{426, "WebSocket request couldn't be upgraded since no upgrade state was present",
                                          UpgradeCheck::http_version};
  // Reaching this point proves that key holds a value; serve_http dereferences it without another
  // test.
  return std::nullopt;
}

std::string ws_accept_key(std::string_view key) {
  // Beast's own helper for this asserts a key of at most 24 characters,
  // which a client may exceed; its SHA-1 and Base64 pieces have no such limit.
  namespace bd = boost::beast::detail;
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  bd::sha1_context ctx;
  bd::init(ctx);
  bd::update(ctx, key.data(), key.size());
  bd::update(ctx, guid.data(), guid.size());
  char digest[bd::sha1_context::digest_size];
  bd::finish(ctx, digest);
  std::string out(bd::base64::encoded_size(sizeof(digest)), '\0');
  // The 20-byte digest encodes to 28 characters; encode returns the count written, which sets the
  // final length.
  out.resize(bd::base64::encode(out.data(), digest, sizeof(digest)));
  return out;
}

std::string ws_upgrade_response(std::string_view key) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Connection: upgrade\r\n"
      "Upgrade: websocket\r\n"
      "Sec-WebSocket-Accept: ";
  out += ws_accept_key(key);
  out += "\r\n\r\n";
  return out;
}

}  // namespace pendra
