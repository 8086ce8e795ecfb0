#pragma once
// The command line of pendra-bench.

#include <cstdint>
#include <optional>
#include <string>

namespace pendra_bench {

enum class Scenario { Pair, Fanout, Rooms, Latency, Idle, Handshakes };

const char* scenario_name(Scenario s);

struct Options {
  // Where the relay listens: "ws://HOST:PORT/PATH".
  std::string url;
  std::string host;  // as written in the URL, also sent as the Host header
  std::uint16_t port = 0;
  std::string target = "/";
  // A second relay (--url2, another node of a cluster): the members with an
  // odd index in their room connect there, the others to `url`, so every
  // room of two or more has members on both. Empty: everyone uses `url`.
  std::string url2;
  std::string host2;
  std::uint16_t port2 = 0;
  std::string target2 = "/";

  Scenario scenario = Scenario::Pair;

  // Resolved per scenario: what the user gave, else the scenario's default.
  std::uint64_t frames = 0;       // per sender; round trips for latency
  std::uint64_t size = 0;         // bytes per frame, kind byte included
  std::uint64_t window = 0;       // frames in flight per sender; connections in flight for idle/handshakes
  std::uint64_t receivers = 0;    // fanout
  std::uint64_t rooms = 0;        // rooms
  std::uint64_t connections = 0;  // idle: connections held; handshakes: handshakes made
  double duration_s = 60.0;       // hard bound for the whole run
  unsigned threads = 0;           // client io_contexts, one thread each
  std::optional<int> server_pid;
  std::optional<int> server_pid2;  // the relay behind url2, when measured
  std::string json_file;
  std::string label;
  // The first room code of the run; random unless given, so that a caller
  // that holds rooms of its own on the relay can keep the runs apart.
  std::optional<unsigned> room_base;
  bool quiet = false;
};

// Parses argv. On a usage error prints the message and the usage text to
// stderr and exits with status 2; on --help prints the usage and exits 0.
Options parse_options(int argc, char** argv);

}  // namespace pendra_bench
