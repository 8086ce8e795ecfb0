#include "server/listener.h"

#include <optional>
#include <tuple>
#include <thread>

#include "relay/connection.h"
#include "base/event_log.h"
#include "base/metrics.h"
#include "server/http_routes.h"
#include "server/port.h"
#include "server/socket_options.h"

namespace pendra {
namespace {

using net::use_awaitable;
constexpr auto as_tuple_awaitable = net::as_tuple(use_awaitable);

// What the HTTP stage hands over after a 101 answer has gone out.
struct Upgraded {
  tcp::socket socket;
  std::string already_read;  // bytes the client sent after its upgrade request
};

template <class Body>
void finish_response(http::response<Body>& res, const http::request<http::string_body>& req) {
  res.keep_alive(req.keep_alive());
}

// An answer with an optional text body; HEAD gets the headers only.
http::response<http::string_body> make_answer(const http::request<http::string_body>& req, http::status status,
                                              std::string_view body, bool text) {
  http::response<http::string_body> res{status, req.version()};
  if (text) res.set(http::field::content_type, TEXT_CONTENT_TYPE);
  if (req.method() == http::verb::head) {
    res.content_length(body.size());
  } else {
    res.body().assign(body.data(), body.size());
    res.prepare_payload();
  }
  finish_response(res, req);
  return res;
}

metrics::Counter refusal_counter(UpgradeCheck check) {
  switch (check) {
    case UpgradeCheck::method: return metrics::Counter::upgrades_refused_method;
    case UpgradeCheck::connection: return metrics::Counter::upgrades_refused_connection;
    case UpgradeCheck::upgrade: return metrics::Counter::upgrades_refused_upgrade;
    case UpgradeCheck::version: return metrics::Counter::upgrades_refused_version;
    case UpgradeCheck::key: return metrics::Counter::upgrades_refused_key;
    case UpgradeCheck::http_version: break;
  }
  return metrics::Counter::upgrades_refused_http_version;
}

// Serves HTTP requests on one connection until it closes, fails, times out,
// or is upgraded. On an upgrade the 101 answer has been written when this
// returns the socket.
net::awaitable<std::optional<Upgraded>> serve_http(tcp::socket socket) {
  // Non-blocking from the start, for the upgrade answer's write below and
  // the WebSocket stage after it (one ioctl(2) for both, where each
  // otherwise makes its own).
  error_code nb_ec;
  socket.non_blocking(true, nb_ec);
  if (nb_ec) co_return std::nullopt;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(HTTP_HEADER_LIMIT);
    parser.body_limit(HTTP_BODY_LIMIT);
    // One deadline for the whole request: an idle keep-alive connection, a
    // client that sends nothing and one that trickles its header all end
    // here.
    stream.expires_after(HTTP_REQUEST_TIMEOUT);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple_awaitable);
    if (ec) {
      bool answerable = ec != http::error::end_of_stream && ec != beast::error::timeout &&
                        ec != net::error::eof && ec != net::error::connection_reset &&
                        ec != net::error::operation_aborted;
      if (answerable && parser.got_some()) {
        http::status status = ec == http::error::header_limit ? http::status::request_header_fields_too_large
                              : ec == http::error::body_limit ? http::status::payload_too_large
                                                             : http::status::bad_request;
        http::response<http::empty_body> res{status, 11};
        res.keep_alive(false);
        res.content_length(0);
        stream.expires_after(HTTP_REQUEST_TIMEOUT);
        co_await http::async_write(stream, res, as_tuple_awaitable);
      }
      break;
    }
    http::request<http::string_body> req = parser.release();
    // HTTP/2 (its connection preface reads as "PRI * HTTP/2.0") is not offered.
    if (req.version() >= 20) break;

    Route route = route_request(req.method_string(), req.target());
    if (route == Route::WsUpgrade) {
      UpgradeRequest up = upgrade_request_of(req);
      if (auto refusal = check_ws_upgrade(up)) {
        metrics::add(refusal_counter(refusal->check));
        auto res = make_answer(req, static_cast<http::status>(refusal->status), refusal->body, true);
        auto [wec, wn] = co_await http::async_write(stream, res, as_tuple_awaitable);
        if (wec || !req.keep_alive()) break;
        continue;
      }
      std::string answer = ws_upgrade_response(*up.key);
      // Written at once when the socket takes it, as a fresh connection's
      // does; only a remainder goes through an asynchronous write (with the
      // stream's deadline), whose machinery costs more than the answer.
      error_code wec;
      std::size_t wn = stream.socket().write_some(net::buffer(answer), wec);
      if (wec == net::error::would_block || wec == net::error::try_again) {
        wec = {};
        wn = 0;
      }
      if (!wec && wn < answer.size()) {
        std::tie(wec, wn) = co_await net::async_write(stream, net::buffer(answer.data() + wn, answer.size() - wn),
                                                      as_tuple_awaitable);
      }
      if (wec) break;  // the client left before the answer: nothing starts
      stream.expires_never();
      std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
      co_return Upgraded{stream.release_socket(), std::move(rest)};
    }

    http::response<http::string_body> res;
    switch (route) {
      case Route::Health:
        res = make_answer(req, http::status::ok, HEALTH_BODY, true);
        break;
      case Route::MethodNotAllowed:
        res = make_answer(req, http::status::method_not_allowed, "", false);
        res.set(http::field::allow, ALLOWED_METHODS);
        break;
      default:
        res = make_answer(req, http::status::not_found, "", false);
        break;
    }
    auto [wec, wn] = co_await http::async_write(stream, res, as_tuple_awaitable);
    if (wec || !req.keep_alive()) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  co_return std::nullopt;
}

// One accepted TCP connection, from its first HTTP request to the end of its
// WebSocket life.
net::awaitable<void> connection_main(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<RoomRegistry> registry,
                                     WorkerPool& workers) {
  error_code ec;
  std::optional<Upgraded> upgraded = co_await serve_http(std::move(socket));
  if (!upgraded) co_return;
  // Every WebSocket message already goes out in one write, so Nagle's
  // algorithm saves no packets here; it only holds a second message to a
  // device until the device acknowledges the first, which a device that has
  // nothing to send does after its delayed-ACK timer: about 40 ms for, say,
  // two frames relayed back to back. Off on device connections.
  upgraded->socket.set_option(tcp::no_delay(true), ec);
  run_connection(std::move(upgraded->socket), std::move(upgraded->already_read), peer, std::move(registry), workers);
}

bool concerns_one_connection(const error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED: case ECONNRESET: case ECONNREFUSED: case EPROTO: case EPERM: case EINTR:
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
    case ENETUNREACH: case EAGAIN:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

}  // namespace

UpgradeRequest upgrade_request_of(const http::request<http::string_body>& req) {
  UpgradeRequest up;
  up.method = req.method_string();
  // One pass over the headers in the order they came, keeping the first of
  // each (the parser has already named every header it knows, whatever its
  // case), instead of a lookup per header.
  for (const auto& f : req) {
    std::optional<std::string_view>* slot = nullptr;
    switch (f.name()) {
      case http::field::connection: slot = &up.connection; break;
      case http::field::upgrade: slot = &up.upgrade; break;
      case http::field::sec_websocket_version: slot = &up.version; break;
      case http::field::sec_websocket_key: slot = &up.key; break;
      default: continue;
    }
    if (!*slot) *slot = std::string_view(f.value().data(), f.value().size());
  }
  up.can_upgrade = req.version() == 11;
  return up;
}

error_code bind_listener(tcp::acceptor& acceptor, std::uint16_t port) {
  error_code ec;
  tcp::endpoint endpoint(net::ip::make_address_v4(std::string(LISTEN_HOST)), port);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return ec;
  // Keepalive and the user timeout for every device connection, from its
  // first byte, so that a vanished device ends in the HTTP stage too. Linux
  // copies them from the listening socket to every socket it accepts (the
  // keepalive timer armed from the start), which spares five system calls
  // per connection. A setting the kernel refuses only leaves the
  // connections without it.
  set_device_socket_options(acceptor.native_handle());
  acceptor.bind(endpoint, ec);
  if (ec) return ec;
  acceptor.listen(LISTEN_BACKLOG, ec);
  return ec;
}

void accept_loop(tcp::acceptor& acceptor, WorkerPool& workers, std::shared_ptr<RoomRegistry> registry) {
  for (;;) {
    // Each connection's socket belongs to one worker's context, in turn:
    // that worker's epoll reports its readiness.
    tcp::socket socket(workers.next_context());
    tcp::endpoint peer;  // from accept itself: no getpeername(2) later
    error_code ec;
    acceptor.accept(socket, peer, ec);
    if (ec) {
      if (!concerns_one_connection(ec)) std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    // The socket has the listener's keepalive and user timeout already.
    auto ex = socket.get_executor();
    net::co_spawn(ex, connection_main(std::move(socket), peer, registry, workers), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        write_stderr_line(std::string("连接任务异常终止：") + ex.what());
      } catch (...) {
        write_stderr_line("连接任务异常终止");
      }
    });
  }
}

}  // namespace pendra
