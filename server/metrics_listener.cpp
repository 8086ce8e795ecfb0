#include "server/metrics_listener.h"

#include <charconv>

#include "base/event_log.h"
#include "relay/outbox.h"
#include "server/metrics_text.h"

namespace pendra {
namespace {

constexpr auto as_tuple_awaitable = net::as_tuple(net::use_awaitable);

// A scrape request is a request line and a few headers.
constexpr std::size_t METRICS_HEADER_LIMIT = 8 * 1024;

MetricsSnapshot take_snapshot() {
  MetricsSnapshot snap;
  snap.totals = metrics::totals();
  snap.cluster_link_up = metrics::cluster_link_up();
  snap.queued_bytes = OutboxBudget::process().total_bytes();
  snap.queue_budget_bytes = OutboxBudget::process().limit_bytes();
  snap.process = read_process_stats();
  return snap;
}

http::response<http::string_body> answer(const http::request<http::empty_body>& req) {
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  const std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
  if (path != METRICS_PATH) {
    res.result(http::status::not_found);
  } else if (!get) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET,HEAD");
  } else {
    res.set(http::field::content_type, METRICS_CONTENT_TYPE);
    std::string body = render_metrics(take_snapshot());
    if (req.method() == http::verb::head) {
      res.content_length(body.size());
      return res;
    }
    res.body() = std::move(body);
  }
  res.prepare_payload();
  return res;
}

net::awaitable<void> serve_scraper(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(METRICS_HEADER_LIMIT);
    stream.expires_after(METRICS_REQUEST_TIMEOUT);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple_awaitable);
    if (ec) break;
    http::request<http::empty_body> req = parser.release();
    http::response<http::string_body> res = answer(req);
    auto [wec, wn] = co_await http::async_write(stream, res, as_tuple_awaitable);
    if (wec || !req.keep_alive()) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> accept_scrapers(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      // Out of descriptors, say: try again in a second, as the device port.
      net::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
      co_await pause.async_wait(as_tuple_awaitable);
      continue;
    }
    net::co_spawn(acceptor.get_executor(), serve_scraper(std::move(socket)), net::detached);
  }
}

}  // namespace

MetricsAddressParse parse_metrics_address(std::string_view text) {
  MetricsAddressParse out;
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    out.error = "应为 地址:端口，例如 127.0.0.1:9100";
    return out;
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  error_code ec;
  const net::ip::address address = net::ip::make_address(std::string(host), ec);
  // An IPv6 address goes in brackets, so that its colons and the port's
  // cannot be confused.
  if (ec || address.is_v6() != bracketed) {
    out.error = "地址无效，应为 IPv4 地址或方括号内的 IPv6 地址";
    return out;
  }
  unsigned port = 0;
  const char* first = port_text.data();
  const char* last = first + port_text.size();
  auto [end, perr] = std::from_chars(first, last, port);
  if (port_text.empty() || perr != std::errc() || end != last || port < 1 || port > 65535 ||
      port_text.front() < '0' || port_text.front() > '9') {
    out.error = "端口无效，应为 1 到 65535";
    return out;
  }
  out.endpoint = tcp::endpoint(address, static_cast<std::uint16_t>(port));
  return out;
}

error_code bind_metrics_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return ec;
  acceptor.bind(endpoint, ec);
  if (ec) return ec;
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  return ec;
}

void serve_metrics(tcp::acceptor& acceptor) {
  net::co_spawn(acceptor.get_executor(), accept_scrapers(acceptor), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      write_stderr_line(std::string("指标接口任务异常终止：") + ex.what());
    }
  });
}

}  // namespace pendra
