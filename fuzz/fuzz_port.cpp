// The port decision from arbitrary command lines and PENDRA_PORT values.
//
// Input layout: the first byte's low bit says whether PENDRA_PORT is set; the
// rest is split at NUL bytes (which a real argument can never contain) into
// pieces: the arguments, then, when the variable is set, its value last.
//
// Checked against a reference written from the rules a user reads: the
// result is always a usable port, the warning appears exactly when the
// candidate is not a valid port and then quotes it unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/common.h"
#include "server/port.h"

namespace {

// Where the command line's candidate comes from, walked the long way round.
std::optional<std::string> reference_candidate(const std::vector<std::string>& args) {
  std::optional<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() >= 7 && a.compare(0, 7, "--port=") == 0) return std::string(a.substr(7));
    if (a == "--port" || a == "-p" || a == "port") {
      if (i + 1 == args.size()) return std::nullopt;
      return args[i + 1];
    }
    if (!positional && (a.empty() || a[0] != '-')) positional = std::string(a);
  }
  return positional;
}

// An optional single "+", then one or more decimal digits, 1..65535.
std::optional<std::uint16_t> reference_port(std::string_view candidate) {
  std::string_view t = fuzzref::trim(candidate);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  while (t.size() > 1 && t[0] == '0') t.remove_prefix(1);
  if (t.size() > 5) return std::nullopt;
  unsigned long value = std::stoul(std::string(t));
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool env_set = data[0] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string> pieces;
  if (!rest.empty()) {
    std::size_t start = 0;
    for (std::size_t nul; (nul = rest.find('\0', start)) != std::string_view::npos; start = nul + 1) {
      pieces.emplace_back(rest.substr(start, nul - start));
    }
    pieces.emplace_back(rest.substr(start));
  }
  std::optional<std::string> env;
  if (env_set) {
    env = pieces.empty() ? std::string() : pieces.back();
    if (!pieces.empty()) pieces.pop_back();
  }

  pendra::PortResolution got = pendra::resolve_port(pieces, env);
  FUZZ_CHECK(got.port >= 1);

  std::optional<std::string> candidate = reference_candidate(pieces);
  FUZZ_CHECK(pendra::port_candidate_from_args(pieces) == candidate);
  if (!candidate && env && fuzzref::valid_utf8(*env)) candidate = env;
  if (!candidate) candidate = "9527";

  std::optional<std::uint16_t> want = reference_port(*candidate);
  FUZZ_CHECK(pendra::parse_port(*candidate) == want);
  if (want) {
    FUZZ_CHECK(got.port == *want);
    FUZZ_CHECK(!got.warning);
  } else {
    FUZZ_CHECK(got.port == 9527);
    FUZZ_CHECK(got.warning && *got.warning == "端口参数无效：" + *candidate + "，已使用默认端口 9527");
  }
  return 0;
}
