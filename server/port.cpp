#include "server/port.h"

#include <cstdlib>

#include "base/text.h"
#include "base/event_log.h"

namespace pendra {

std::optional<std::string> port_candidate_from_args(const std::vector<std::string>& args) {
  std::optional<std::string> candidate;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.starts_with("--port=")) {
      return arg.substr(7);
    }
    if (arg == "--port" || arg == "-p" || arg == "port") {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;  // a trailing flag drops an earlier positional value too
    }
    if (!candidate && !arg.starts_with("-")) candidate = arg;
  }
  return candidate;
}

std::optional<std::uint16_t> parse_port(std::string_view candidate) {
  std::string_view text = trim_unicode_white_space(candidate);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

PortResolution resolve_port(const std::vector<std::string>& args, const std::optional<std::string>& env_port) {
  std::optional<std::string> candidate = port_candidate_from_args(args);
  if (!candidate && env_port && is_valid_utf8(*env_port)) candidate = env_port;
  if (!candidate) candidate = std::to_string(DEFAULT_PORT);

  PortResolution result;
  if (auto port = parse_port(*candidate)) {
    result.port = *port;
  } else {
    result.port = DEFAULT_PORT;
    result.warning = "端口参数无效：" + *candidate + "，已使用默认端口 9527";
  }
  return result;
}

std::uint16_t resolve_port(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::optional<std::string> env;
  if (const char* value = std::getenv("PENDRA_PORT")) env = value;
  PortResolution r = resolve_port(args, env);
  if (r.warning) write_stderr_line(*r.warning);
  return r.port;
}

}  // namespace pendra
