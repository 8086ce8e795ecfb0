// The HTTP stage of a connection up to the upgrade decision, on an in-memory
// stream: requests read one after the other (keep-alive) with the server's
// header and body limits, routed, and, on "/ws", put through the upgrade
// checks and answered with the 101 text the server writes.
//
// Input layout: the first byte picks how many bytes each read may return
// (so request heads split at every point); the rest is what the client sends.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include "fuzz/common.h"
#include "server/http_routes.h"
#include "server/listener.h"
#include "base/net.h"

namespace {

using namespace pendra;
namespace test = boost::beast::test;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// The upgrade checks in their order, written from the refusal table.
std::optional<unsigned> reference_refusal(const UpgradeRequest& up) {
  if (up.method != "GET") return 405;
  if (!up.connection || lower(*up.connection).find("upgrade") == std::string::npos) return 400;
  if (!up.upgrade || lower(*up.upgrade) != "websocket") return 400;
  if (!up.version || *up.version != "13") return 400;
  if (!up.key) return 400;
  if (!up.can_upgrade) return 426;
  return std::nullopt;
}

// Whatever the key, the 101 answer is one well-formed response head carrying
// the accept value for that key, and nothing after it.
void check_upgrade_answer(std::string_view key) {
  std::string answer = ws_upgrade_response(key);
  http::response_parser<http::empty_body> parser;
  parser.eager(true);
  error_code ec;
  std::size_t used = parser.put(net::buffer(answer), ec);
  FUZZ_CHECK(!ec && parser.is_done() && used == answer.size());
  const auto& res = parser.get();
  FUZZ_CHECK(res.result_int() == 101);
  FUZZ_CHECK(lower(res[http::field::upgrade]) == "websocket");
  std::string_view accept = res[http::field::sec_websocket_accept];
  FUZZ_CHECK(accept == ws_accept_key(key) && accept.size() == 28);
  if (key.size() <= 24) {  // the longest key Beast's own helper takes
    websocket::detail::sec_ws_accept_type beast_accept;
    websocket::detail::make_sec_ws_accept(beast_accept, key);
    FUZZ_CHECK(accept == std::string_view(beast_accept.data(), beast_accept.size()));
  }
}

void check_route(std::string_view method, std::string_view target, Route route) {
  std::string_view path = request_path(target);
  FUZZ_CHECK(path.find('?') == std::string_view::npos);
  FUZZ_CHECK(path == "/" || (path.data() >= target.data() && path.data() + path.size() <= target.data() + target.size()));
  const bool get_or_head = method == "GET" || method == "HEAD";
  const bool ours = path == "/" || path == "/ws";
  switch (route) {
    case Route::Health: FUZZ_CHECK(path == "/" && get_or_head); break;
    case Route::WsUpgrade: FUZZ_CHECK(path == "/ws" && get_or_head); break;
    case Route::MethodNotAllowed: FUZZ_CHECK(ours && !get_or_head); break;
    case Route::NotFound: FUZZ_CHECK(!ours); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = (data[0] & 0x80) ? 65536 : 1 + (data[0] & 0x3F);
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  net::io_context ioc;
  test::stream stream(ioc);
  stream.read_size(read_size);
  stream.append(bytes);
  stream.close_remote();

  beast::flat_buffer buffer;
  for (int n = 0; n < 1000; ++n) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(HTTP_HEADER_LIMIT);
    parser.body_limit(HTTP_BODY_LIMIT);
    error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) break;
    http::request<http::string_body> req = parser.release();
    FUZZ_CHECK(req.body().size() <= HTTP_BODY_LIMIT);
    if (req.version() >= 20) break;

    Route route = route_request(req.method_string(), req.target());
    check_route(req.method_string(), req.target(), route);
    if (route != Route::WsUpgrade) {
      if (!req.keep_alive()) break;
      continue;
    }
    UpgradeRequest up = upgrade_request_of(req);
    std::optional<Refusal> refusal = check_ws_upgrade(up);
    std::optional<unsigned> want = reference_refusal(up);
    FUZZ_CHECK(refusal.has_value() == want.has_value());
    if (refusal) {
      FUZZ_CHECK(refusal->status == *want && !refusal->body.empty());
      if (!req.keep_alive()) break;
      continue;
    }
    check_upgrade_answer(*up.key);
    break;  // the connection now belongs to the WebSocket
  }
  return 0;
}
