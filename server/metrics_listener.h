#pragma once
// The opt-in second listener that answers GET /metrics for Prometheus, at
// the address PENDRA_METRICS names. It is for the operator's scraper only:
// the figures say how busy the relay is and when it loses frames, so the
// address belongs on loopback or a private network, never where devices
// connect.

#include <optional>
#include <string>
#include <string_view>

#include "base/net.h"

namespace pendra {

// How long a scrape connection may take over one request (and how long an
// idle keep-alive connection stays).
inline constexpr std::chrono::seconds METRICS_REQUEST_TIMEOUT{15};

struct MetricsAddressParse {
  std::optional<tcp::endpoint> endpoint;
  std::string error;  // why it was refused, when endpoint is nullopt
};

// "ADDRESS:PORT": an IPv4 address, or an IPv6 address in brackets, then a
// port from 1 to 65535 in decimal digits. Host names are refused: the
// listener binds one address, chosen by the operator, before anything else
// runs. Pure.
MetricsAddressParse parse_metrics_address(std::string_view text);

// Opens `acceptor` on `endpoint` and listens (SO_REUSEADDR, as the device
// port).
error_code bind_metrics_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint);

// Answers scrapes on `acceptor` for ever, on the acceptor's executor (a
// context whose thread does nothing else: a scrape may take milliseconds):
// GET and HEAD of /metrics with the exposition, 404 for any other path, 405
// for any other method. Returns at once.
void serve_metrics(tcp::acceptor& acceptor);

}  // namespace pendra
