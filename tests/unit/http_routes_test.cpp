/*
 * Checks the steps that take an HTTP request to a WebSocket connection: choosing a route from
 * method and target, collecting the upgrade headers, refusing a bad handshake, and writing the 101
 * response with its accept key. Each step is called on its own with hand-made input, except that
 * header collection starts from request text run through the real parser. The refusal tests start
 * from one valid request and spoil it, so they depend on that request passing every check.
 */
#include "server/http_routes.h"
#include "server/listener.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using pendra::Route;

// Names the route in a failure message; "?" is reached only by a value that matches no enumerator.
const char* route_name(Route r) {
  switch (r) {
    case Route::Health: return "Health";
    case Route::WsUpgrade: return "WsUpgrade";
    case Route::NotFound: return "NotFound";
    case Route::MethodNotAllowed: return "MethodNotAllowed";
  }
  return "?";
}

TEST(RouteRequest, Table) {
  struct Case {
    std::string method;
    std::string target;
    Route expected;
  };
  // The path is judged before the method: POST on the unknown "/ws/" is NotFound, while POST on
  // "/ws" is MethodNotAllowed. Paths must match exactly, including case and a trailing slash. HEAD
  // on "/ws" is still routed to the upgrade, where check_ws_upgrade answers it with 405.
  const std::vector<Case> cases = {
      {"GET", "/", Route::Health},
      {"HEAD", "/", Route::Health},
      {"GET", "/?x=1", Route::Health},
      {"HEAD", "/?", Route::Health},
      {"GET", "/ws", Route::WsUpgrade},
      {"HEAD", "/ws", Route::WsUpgrade},
      {"GET", "/ws?token=abc", Route::WsUpgrade},
      {"GET", "http://example.com/ws", Route::WsUpgrade},
      {"GET", "http://example.com:9527/?x=1", Route::Health},
      {"POST", "/", Route::MethodNotAllowed},
      {"POST", "/ws", Route::MethodNotAllowed},
      {"PUT", "/ws", Route::MethodNotAllowed},
      {"DELETE", "/", Route::MethodNotAllowed},
      {"OPTIONS", "/ws", Route::MethodNotAllowed},
      {"PATCH", "/", Route::MethodNotAllowed},
      {"TRACE", "/ws", Route::MethodNotAllowed},
      {"CONNECT", "/", Route::MethodNotAllowed},
      {"get", "/", Route::MethodNotAllowed},  // methods are case-sensitive
      {"GET", "/ws/", Route::NotFound},
      {"POST", "/ws/", Route::NotFound},
      {"GET", "/WS", Route::NotFound},
      {"GET", "/Ws", Route::NotFound},
      {"GET", "/other", Route::NotFound},
      {"DELETE", "/other", Route::NotFound},
      {"HEAD", "/other?x=/ws", Route::NotFound},
      {"GET", "//", Route::NotFound},
      {"GET", "/ws/x", Route::NotFound},
      {"GET", "/index.html", Route::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Route got = pendra::route_request(c.method, c.target);
    EXPECT_EQ(got, c.expected) << route_name(got);
  }
}

TEST(RequestPath, DropsQueryAndAuthority) {
  EXPECT_EQ(pendra::request_path("/"), "/");
  // The query is cut at the "?", so a slash inside it is not taken for part of the path.
  EXPECT_EQ(pendra::request_path("/ws?a=1&b=/x"), "/ws");
  EXPECT_EQ(pendra::request_path("http://host:80/x?y"), "/x");
  // An absolute target without a path counts as "/", also when a query follows the host directly.
  EXPECT_EQ(pendra::request_path("http://host"), "/");
  EXPECT_EQ(pendra::request_path("http://host?q"), "/");
}

// The starting point for the rows below. It has to pass every check, or a row could be refused for
// a reason other than its own edit.
pendra::UpgradeRequest valid_request() {
  pendra::UpgradeRequest r;
  r.method = "GET";
  r.connection = "Upgrade";
  r.upgrade = "websocket";
  r.version = "13";
  r.key = "dGhlIHNhbXBsZSBub25jZQ==";
  r.can_upgrade = true;
  return r;
}

// The order is method, Connection, Upgrade, version, key, upgrade state. It can be seen from
// outside, since a request with several faults gets the status and body of the first one: HEAD
// without upgrade state is 405, not 426.
TEST(CheckWsUpgrade, ChecksInOrder) {
  constexpr std::string_view kMethod = "Request method must be `GET`";
  constexpr std::string_view kConnection = "Connection header did not include 'upgrade'";
  constexpr std::string_view kUpgrade = "`Upgrade` header did not include 'websocket'";
  constexpr std::string_view kVersion = "`Sec-WebSocket-Version` header did not include '13'";
  constexpr std::string_view kKey = "`Sec-WebSocket-Key` header missing";
  constexpr std::string_view kState = "WebSocket request couldn't be upgraded since no upgrade state was present";

  using Edit = std::function<void(pendra::UpgradeRequest&)>;
  struct Case {
    std::string name;
    // Changes a fresh valid_request() in place; it may spoil several fields, or clear the request
    // with r = {}.
    Edit edit;
    std::optional<unsigned> status;  // nullopt: passes
    std::string_view body;
  };
  // Connection is searched as a list without regard to case, so "keep-alive, Upgrade" passes.
  // Upgrade and version need more than a matching prefix: "websocket2" and "130" are refused. An
  // empty key counts as present; only an absent one is refused.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, std::nullopt, {}},
      {"Connection keep-alive, Upgrade", [](auto& r) { r.connection = "keep-alive, Upgrade"; }, std::nullopt, {}},
      {"Connection in capitals", [](auto& r) { r.connection = "UPGRADE"; }, std::nullopt, {}},
      {"Upgrade WebSocket", [](auto& r) { r.upgrade = "WebSocket"; }, std::nullopt, {}},
      {"empty key still present", [](auto& r) { r.key = ""; }, std::nullopt, {}},
      {"long key", [](auto& r) { r.key = std::string_view("x3JJHMbDL1EzLkh9GBhXDw==x3JJHMbDL1EzLkh9GBhXDw=="); },
       std::nullopt, {}},
      {"HEAD", [](auto& r) { r.method = "HEAD"; }, 405, kMethod},
      {"POST", [](auto& r) { r.method = "POST"; }, 405, kMethod},
      {"HEAD with nothing else", [](auto& r) { r = {}; r.method = "HEAD"; }, 405, kMethod},
      {"no Connection", [](auto& r) { r.connection.reset(); }, 400, kConnection},
      {"Connection keep-alive", [](auto& r) { r.connection = "keep-alive"; }, 400, kConnection},
      {"plain GET", [](auto& r) { r = {}; r.method = "GET"; }, 400, kConnection},
      {"no Upgrade", [](auto& r) { r.upgrade.reset(); }, 400, kUpgrade},
      {"Upgrade h2c", [](auto& r) { r.upgrade = "h2c"; }, 400, kUpgrade},
      {"Upgrade websocket2", [](auto& r) { r.upgrade = "websocket2"; }, 400, kUpgrade},
      {"no version", [](auto& r) { r.version.reset(); }, 400, kVersion},
      {"version 8", [](auto& r) { r.version = "8"; }, 400, kVersion},
      {"version 130", [](auto& r) { r.version = "130"; }, 400, kVersion},
      {"no key", [](auto& r) { r.key.reset(); }, 400, kKey},
      {"no upgrade state", [](auto& r) { r.can_upgrade = false; }, 426, kState},
      // Several faults: the first check in order decides.
      {"bad Connection before bad version",
       [](auto& r) { r.connection.reset(); r.version = "8"; }, 400, kConnection},
      {"bad Upgrade before missing key", [](auto& r) { r.upgrade = "h2c"; r.key.reset(); }, 400, kUpgrade},
      {"bad version before missing key", [](auto& r) { r.version = "8"; r.key.reset(); }, 400, kVersion},
      {"missing key before upgrade state", [](auto& r) { r.key.reset(); r.can_upgrade = false; }, 400, kKey},
      {"method before upgrade state", [](auto& r) { r.method = "HEAD"; r.can_upgrade = false; }, 405, kMethod},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that one edit can't leak into the next case.
    pendra::UpgradeRequest req = valid_request();
    c.edit(req);
    std::optional<pendra::Refusal> refusal = pendra::check_ws_upgrade(req);
    if (!c.status) {
      // The streamed operands are evaluated only when the expectation fails, which is just when
      // refusal holds a value to dereference.
      EXPECT_FALSE(refusal.has_value()) << refusal->status << " " << refusal->body;
      continue;
    }
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->status, *c.status);
    EXPECT_EQ(refusal->body, c.body);
  }
}

// The accept value is the base64 of a 20-byte SHA-1 digest, so it has 28 characters whatever the
// length of the key. The key is hashed as text and never needs to be valid base64.
TEST(WsAcceptKey, KnownValues) {
  // The sample handshake of RFC 6455.
  EXPECT_EQ(pendra::ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Keys of other lengths, longer than a regular 24-character key.
  EXPECT_EQ(pendra::ws_accept_key("x3JJHMbDL1EzLkh9GBhXDw==x3JJHMbDL1EzLkh9GBhXDw==x3JJHMbDL1EzLkh9GBhXDw=="),
            "MzhVrY4RDwngcb7ZLbsO0oyKJfg=");
  EXPECT_EQ(pendra::ws_accept_key(std::string(200, 'A')), "epQuepyJZUpkXo4+7CeEEfXbmv8=");
  // An empty key passes check_ws_upgrade, so it needs a well-defined accept value as well.
  EXPECT_EQ(pendra::ws_accept_key(""), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");
}

TEST(WsUpgradeResponse, HeadersOnly) {
  std::string r = pendra::ws_upgrade_response("dGhlIHNhbXBsZSBub25jZQ==");
  // rfind with position 0 can match only at the start, which makes this a "starts with" test.
  EXPECT_EQ(r.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << r;
  // The line breaks on both sides pin a complete header line: the name can't be the tail of a
  // longer one and nothing may follow the value.
  EXPECT_NE(r.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\nConnection: upgrade\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << r;
  // A client has to fail the connection if it is given a subprotocol or extension it did not ask
  // for, so neither header may appear.
  EXPECT_EQ(r.find("Sec-WebSocket-Protocol"), std::string::npos) << r;
  EXPECT_EQ(r.find("Sec-WebSocket-Extensions"), std::string::npos) << r;
  // The header block ends once, at the very end: no body.
  ASSERT_GE(r.size(), 4u);
  // The size check above matters: for 3 bytes, size() - 4 would wrap round to npos, equal to the
  // result of a failed find, and the test would pass.
  EXPECT_EQ(r.find("\r\n\r\n"), r.size() - 4) << r;
}

TEST(UpgradeRequestOf, TakesTheFirstOfEachHeaderWhateverItsCase) {
  // Parsed as from the network, so that the headers are named as the
  // parser names them.
  const std::string text =
      "GET /ws HTTP/1.1\r\n"
      "Host: x\r\n"
      "upgrade: websocket\r\n"
      "X-Other: 1\r\n"
      "CONNECTION: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Key: first==\r\n"
      "Connection: close\r\n"
      "sec-websocket-key: second==\r\n"
      "\r\n";
  pendra::http::request_parser<pendra::http::string_body> parser;
  pendra::error_code ec;
  // The text holds the complete header block and announces no body, so a single put finishes the
  // message.
  parser.put(boost::asio::buffer(text), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parser.is_done());
  // A reference into the message owned by the parser, which therefore has to outlive its use.
  const auto& req = parser.get();
  pendra::UpgradeRequest up = pendra::upgrade_request_of(req);
  EXPECT_EQ(up.method, "GET");
  EXPECT_EQ(up.connection, std::optional<std::string_view>("keep-alive, Upgrade"));
  EXPECT_EQ(up.upgrade, std::optional<std::string_view>("websocket"));
  EXPECT_EQ(up.key, std::optional<std::string_view>("first=="));
  // A header that is absent stays nullopt rather than becoming an empty string; check_ws_upgrade
  // relies on that difference for the key.
  EXPECT_EQ(up.version, std::nullopt);
  EXPECT_TRUE(up.can_upgrade);
}

}  // namespace
