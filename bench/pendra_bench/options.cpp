#include "options.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "payload.h"

namespace pendra_bench {
namespace {

constexpr const char* USAGE = R"(usage: pendra-bench --url ws://127.0.0.1:PORT/ws --scenario NAME [options]
       pendra-bench --url ws://NODE1/ws --url2 ws://NODE2/ws --scenario NAME [options]

Drives a running relay over real WebSockets and checks every frame it
measures: each frame must reach exactly the expected members, byte for byte
and in order, or the run fails with a non-zero exit status.

scenarios:
  pair        one sender, one receiver in one room
              (default 200000 frames of 1024 B, window 64)
  fanout      one sender, K receivers in one room
              (default K=9, 20000 frames of 1024 B, window 64)
  rooms       R rooms of two, both members sending
              (default R=500, 400 frames of 256 B per sender, window 16)
  latency     one frame at a time, echoed back by the other member
              (default 20000 round trips of 64 B)
  idle        M connections joined in rooms of two and left idle; server
              memory from /proc/PID/status (default M=10000, 64 in flight)
  handshakes  connect, upgrade, join, close, with a bounded number in
              flight (default 5000 handshakes, 64 in flight)

options:
  --url2 URL        a second relay (another node of a cluster): members with
                    an odd index in their room connect there, the others to
                    --url, so the members of every room are split between
                    the two (pair and latency: the sender on --url, the
                    receiver on --url2)
  --frames N        frames per sender (latency: round trips)
  --size BYTES      bytes per frame, kind byte included (at least 13)
  --window W        frames sent and not yet received, per sender;
                    idle and handshakes: connections being opened at once
  --receivers K     receivers of the fanout scenario
  --rooms R         rooms of the rooms scenario (at most 10000)
  --connections M   idle: connections to hold (at most 20000);
                    handshakes: handshakes to make (at most 10000)
  --duration S      hard time bound for the whole run (default 60)
  --threads T       client threads, one io_context each
  --server-pid PID  the relay's process, for its memory and CPU time
  --server-pid2 PID the process behind --url2: its CPU time is added, and
                    the run fails if it ends
  --json FILE       write the result as one JSON object to FILE
  --label NAME      label of the result (default: the scenario name)
  --room-base CODE  the run's first room code (default: random); the run's
                    rooms follow it, wrapping after 9999
  --quiet           print nothing but errors
)";

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "pendra-bench: %s\n\n%s", message.c_str(), USAGE);
  std::exit(2);
}

std::uint64_t parse_count(std::string_view name, std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    usage_error("invalid value for " + std::string(name) + ": '" + std::string(text) + "'");
  }
  return value;
}

double parse_seconds(std::string_view name, std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  double value = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || !(value > 0) || value > 86400) {
    usage_error("invalid value for " + std::string(name) + ": '" + s + "'");
  }
  return value;
}

// Splits "ws://HOST:PORT/PATH" into its parts.
void parse_url(const std::string& url, std::string& host, std::uint16_t& port, std::string& target) {
  std::string_view u = url;
  constexpr std::string_view scheme = "ws://";
  if (u.substr(0, scheme.size()) != scheme) usage_error("the URL must start with ws://: '" + url + "'");
  u.remove_prefix(scheme.size());
  std::size_t slash = u.find('/');
  std::string_view authority = u.substr(0, slash);
  target = slash == std::string_view::npos ? "/" : std::string(u.substr(slash));
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) usage_error("the URL needs a port: '" + url + "'");
  host = std::string(authority.substr(0, colon));
  std::uint64_t number = parse_count("the URL's port", authority.substr(colon + 1));
  if (host.empty() || number == 0 || number > 65535) usage_error("invalid host or port in '" + url + "'");
  port = static_cast<std::uint16_t>(number);
}

std::optional<int> parse_pid(std::string_view name, std::string_view value) {
  std::uint64_t pid = parse_count(name, value);
  if (pid == 0 || pid > 0x7fffffff) usage_error("invalid value for " + std::string(name));
  return static_cast<int>(pid);
}

}  // namespace

const char* scenario_name(Scenario s) {
  switch (s) {
    case Scenario::Pair: return "pair";
    case Scenario::Fanout: return "fanout";
    case Scenario::Rooms: return "rooms";
    case Scenario::Latency: return "latency";
    case Scenario::Idle: return "idle";
    case Scenario::Handshakes: return "handshakes";
  }
  return "?";
}

Options parse_options(int argc, char** argv) {
  Options o;
  std::optional<std::uint64_t> frames, size, window, receivers, rooms, connections, threads;
  std::optional<std::string> scenario;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      std::exit(0);
    }
    if (arg == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (arg.substr(0, 2) != "--") usage_error("unexpected argument '" + std::string(arg) + "'");
    std::string_view name = arg;
    std::string_view value;
    if (std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else {
      if (i + 1 >= argc) usage_error("missing value after " + std::string(arg));
      value = argv[++i];
    }
    if (name == "--url") {
      o.url = std::string(value);
    } else if (name == "--url2") {
      o.url2 = std::string(value);
    } else if (name == "--scenario") {
      scenario = std::string(value);
    } else if (name == "--frames") {
      frames = parse_count(name, value);
    } else if (name == "--size") {
      size = parse_count(name, value);
    } else if (name == "--window") {
      window = parse_count(name, value);
    } else if (name == "--receivers") {
      receivers = parse_count(name, value);
    } else if (name == "--rooms") {
      rooms = parse_count(name, value);
    } else if (name == "--connections") {
      connections = parse_count(name, value);
    } else if (name == "--duration") {
      o.duration_s = parse_seconds(name, value);
    } else if (name == "--threads") {
      threads = parse_count(name, value);
    } else if (name == "--server-pid") {
      o.server_pid = parse_pid(name, value);
    } else if (name == "--server-pid2") {
      o.server_pid2 = parse_pid(name, value);
    } else if (name == "--json") {
      o.json_file = std::string(value);
    } else if (name == "--label") {
      o.label = std::string(value);
    } else if (name == "--room-base") {
      const std::uint64_t base = parse_count(name, value);
      if (base > 9999) usage_error("--room-base must be at most 9999");
      o.room_base = static_cast<unsigned>(base);
    } else {
      usage_error("unknown option " + std::string(name));
    }
  }

  if (o.url.empty()) usage_error("--url is required");
  parse_url(o.url, o.host, o.port, o.target);
  if (!o.url2.empty()) parse_url(o.url2, o.host2, o.port2, o.target2);
  if (o.server_pid2 && o.url2.empty()) usage_error("--server-pid2 needs --url2");
  if (!scenario) usage_error("--scenario is required");
  if (*scenario == "pair") {
    o.scenario = Scenario::Pair;
  } else if (*scenario == "fanout") {
    o.scenario = Scenario::Fanout;
  } else if (*scenario == "rooms") {
    o.scenario = Scenario::Rooms;
  } else if (*scenario == "latency") {
    o.scenario = Scenario::Latency;
  } else if (*scenario == "idle") {
    o.scenario = Scenario::Idle;
  } else if (*scenario == "handshakes") {
    o.scenario = Scenario::Handshakes;
  } else {
    usage_error("unknown scenario '" + *scenario + "'");
  }
  if (o.label.empty()) o.label = scenario_name(o.scenario);

  // Per-scenario defaults.
  switch (o.scenario) {
    case Scenario::Pair:
      o.frames = frames.value_or(200000);
      o.size = size.value_or(1024);
      o.window = window.value_or(64);
      break;
    case Scenario::Fanout:
      o.frames = frames.value_or(20000);
      o.size = size.value_or(1024);
      o.window = window.value_or(64);
      o.receivers = receivers.value_or(9);
      break;
    case Scenario::Rooms:
      o.frames = frames.value_or(400);
      o.size = size.value_or(256);
      o.window = window.value_or(16);
      o.rooms = rooms.value_or(500);
      break;
    case Scenario::Latency:
      o.frames = frames.value_or(20000);
      o.size = size.value_or(64);
      o.window = 1;
      break;
    case Scenario::Idle:
      o.connections = connections.value_or(10000);
      o.size = size.value_or(64);
      o.window = window.value_or(64);
      o.frames = 1;  // the liveness check after the measurement
      break;
    case Scenario::Handshakes:
      o.connections = connections.value_or(5000);
      o.window = window.value_or(64);
      break;
  }

  if (o.scenario != Scenario::Handshakes) {
    if (o.size < FRAME_HEADER_BYTES) {
      usage_error("--size must be at least " + std::to_string(FRAME_HEADER_BYTES) +
                  " (kind byte, sender and sequence number)");
    }
    if (o.size > MAX_FRAME_BYTES) usage_error("--size must be at most " + std::to_string(MAX_FRAME_BYTES));
    if (o.frames == 0) usage_error("--frames must be at least 1");
  }
  if (o.window == 0) usage_error("--window must be at least 1");
  if (o.scenario == Scenario::Fanout && (o.receivers == 0 || o.receivers > 10000)) {
    usage_error("--receivers must be between 1 and 10000");
  }
  if (o.scenario == Scenario::Rooms && (o.rooms == 0 || o.rooms > 10000)) {
    usage_error("--rooms must be between 1 and 10000");
  }
  if (o.scenario == Scenario::Idle && (o.connections == 0 || o.connections > 20000)) {
    usage_error("--connections must be between 1 and 20000 for idle (rooms of two, 10000 room codes)");
  }
  if (o.scenario == Scenario::Handshakes && (o.connections == 0 || o.connections > 10000)) {
    usage_error("--connections must be between 1 and 10000 for handshakes (one room code each)");
  }

  unsigned hw = std::thread::hardware_concurrency();
  if (hw == 0) hw = 2;
  std::uint64_t t = threads.value_or(std::min(hw, 8u));
  if (t == 0 || t > 256) usage_error("--threads must be between 1 and 256");
  o.threads = static_cast<unsigned>(t);
  return o;
}

}  // namespace pendra_bench
