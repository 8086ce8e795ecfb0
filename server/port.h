#pragma once
// Working out the listening port from the command line, PENDRA_PORT and the
// built-in default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pendra {

inline constexpr std::uint16_t DEFAULT_PORT = 9527;
inline constexpr std::string_view LISTEN_HOST = "0.0.0.0";

// The candidate text found on the command line, if any. `args` excludes the
// program name. "--port=X" and "--port X" / "-p X" / "port X" stop the walk;
// otherwise the first argument not starting with "-" is kept.
std::optional<std::string> port_candidate_from_args(const std::vector<std::string>& args);

// Reads a candidate as a port: Unicode white space trimmed at both ends, an
// optional single "+", then decimal digits (leading zeros allowed), 1..65535.
std::optional<std::uint16_t> parse_port(std::string_view candidate);

struct PortResolution {
  std::uint16_t port = DEFAULT_PORT;
  // The invalid-port line to write to standard error, when there is one.
  std::optional<std::string> warning;
};

// The whole decision as a pure function: `env_port` is PENDRA_PORT when set
// (nullopt when unset). A value that is not valid UTF-8 counts as unset.
PortResolution resolve_port(const std::vector<std::string>& args, const std::optional<std::string>& env_port);

// Reads the process's arguments and environment, writes the warning line if
// any, and returns the port.
std::uint16_t resolve_port(int argc, char** argv);

}  // namespace pendra
