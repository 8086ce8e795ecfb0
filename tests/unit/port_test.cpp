/*
 * Checks how resolve_port turns command-line arguments and an optional environment value into a
 * port and an optional warning. The tests are tables: the first two hand full argument lists to a
 * shared check, while the last runs each candidate text through both sources. A candidate found on
 * the command line settles the result even when it is invalid, and the environment counts only
 * when the command line yields none. An invalid candidate gives the default port plus a warning
 * that quotes it.
 */
#include "server/port.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using pendra::resolve_port;

// Builds the full expected text, so the wording must match byte for byte. The 9527 is written out
// here, so a change of DEFAULT_PORT has to be made in this string too.
std::string warning_for(const std::string& candidate) {
  return "端口参数无效：" + candidate + "，已使用默认端口 9527";
}

struct PortCase {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> env;
  std::uint16_t port;
  // nullopt expects no warning at all, while an engaged but empty string still expects one,
  // quoting an empty candidate.
  std::optional<std::string> warning;  // the candidate shown in the warning
};

void check(const PortCase& c) {
  SCOPED_TRACE(c.name);
  pendra::PortResolution r = resolve_port(c.args, c.env);
  EXPECT_EQ(r.port, c.port);
  if (c.warning) {
    // Must be an ASSERT because the next line dereferences the optional. It leaves only this
    // helper, so the caller's loop goes on to the next case.
    ASSERT_TRUE(r.warning.has_value());
    EXPECT_EQ(*r.warning, warning_for(*c.warning));
  } else {
    // The streamed dereference is evaluated only when the expectation fails, which is exactly when
    // a warning exists.
    EXPECT_FALSE(r.warning.has_value()) << *r.warning;
  }
}

TEST(ResolvePort, CommandLineForms) {
  // A flag with a value replaces an earlier positional and ends the walk; a flag left without one
  // discards the positional. So 9600 followed by a bare --port, with 9700 in the environment,
  // gives 9700.
  const std::vector<PortCase> cases = {
      {"nothing at all", {}, std::nullopt, 9527, std::nullopt},
      {"--port X", {"--port", "9600"}, std::nullopt, 9600, std::nullopt},
      {"--port=X", {"--port=9600"}, std::nullopt, 9600, std::nullopt},
      {"-p X", {"-p", "9600"}, std::nullopt, 9600, std::nullopt},
      {"port X", {"port", "9600"}, std::nullopt, 9600, std::nullopt},
      {"lone positional", {"9600"}, std::nullopt, 9600, std::nullopt},
      {"later flag replaces positional", {"9600", "--port", "9700"}, std::nullopt, 9700, std::nullopt},
      {"later --port= replaces positional", {"9600", "--port=9700"}, std::nullopt, 9700, std::nullopt},
      {"flag value wins over later positional", {"--port", "9700", "9600"}, std::nullopt, 9700, std::nullopt},
      {"first positional kept", {"9600", "9700"}, std::nullopt, 9600, std::nullopt},
      {"first flag stops the walk", {"--port", "9600", "-p", "9700"}, std::nullopt, 9600, std::nullopt},
      {"first --port= stops the walk", {"--port=9600", "--port=9700"}, std::nullopt, 9600, std::nullopt},
      {"--port= stops before a later flag", {"--port=9600", "port", "9700"}, std::nullopt, 9600, std::nullopt},
      {"trailing -p drops positional", {"9600", "-p"}, std::nullopt, 9527, std::nullopt},
      {"trailing --port drops positional, env used", {"9600", "--port"}, "9700", 9700, std::nullopt},
      {"trailing port alone", {"port"}, std::nullopt, 9527, std::nullopt},
      {"--port= empty warns, env not consulted", {"--port="}, "9600", 9527, ""},
      {"--port takes -p as its value", {"--port", "-p"}, std::nullopt, 9527, "-p"},
      {"-p takes a negative value as is", {"-p", "-1"}, std::nullopt, 9527, "-1"},
      {"unknown dash argument ignored", {"-x", "9600"}, std::nullopt, 9600, std::nullopt},
      {"lone -5 ignored", {"-5"}, std::nullopt, 9527, std::nullopt},
      {"lone -5 ignored, env used", {"-5"}, "9600", 9600, std::nullopt},
      {"--portx is no flag", {"--portx", "9600"}, std::nullopt, 9600, std::nullopt},
      {"flags are case-sensitive", {"Port", "9600"}, std::nullopt, 9527, "Port"},
      {"-P is no flag", {"-P", "9600"}, std::nullopt, 9600, std::nullopt},
      {"command line wins over env", {"9700"}, "9600", 9700, std::nullopt},
      {"invalid command line value wins over env", {"--port=abc"}, "9600", 9527, "abc"},
      {"a lone 0xA0 byte is not white space", {"--port=\xa0" "9600"}, std::nullopt, 9527, "\xa0" "9600"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ResolvePort, Environment) {
  // Bytes that are not valid UTF-8 make the variable count as unset, so the default comes back
  // silently; readable text that is no port warns instead.
  const std::vector<PortCase> cases = {
      {"env only", {}, "9600", 9600, std::nullopt},
      {"env empty warns", {}, "", 9527, ""},
      {"env with spaces", {}, " 9600 ", 9600, std::nullopt},
      {"env not a number", {}, "abc", 9527, "abc"},
      {"env not valid UTF-8 counts as unset", {}, "\xff", 9527, std::nullopt},
      {"env truncated UTF-8 counts as unset", {}, "96\xe3\x80", 9527, std::nullopt},
      {"env surrogate bytes count as unset", {}, "\xed\xa0\x80" "9600", 9527, std::nullopt},
  };
  for (const auto& c : cases) check(c);
}

TEST(ResolvePort, CandidateReading) {
  struct ValueCase {
    std::string value;
    std::optional<std::uint16_t> port;  // nullopt: invalid, warns
  };
  const std::vector<ValueCase> cases = {
      {"9600", 9600},
      {" 9600 ", 9600},
      {"\t9600\r\n", 9600},
      {"\u30009600\u3000", 9600},
      {"\u00a09600\u0085", 9600},
      {"\u20289600\u2029", 9600},
      {"\u16809600\u202f\u205f\u2000\u200a", 9600},
      {"+9600", 9600},
      {" +9600 ", 9600},
      {"09600", 9600},
      {"0000000000009600", 9600},
      {"1", 1},
      {"65535", 65535},
      {"0", std::nullopt},
      {"00", std::nullopt},
      {"+0", std::nullopt},
      {"65536", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"4294976823", std::nullopt},  // 9527 + 2^32: must not wrap
      {"-1", std::nullopt},
      {"-9600", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"+ 9600", std::nullopt},
      {"abc", std::nullopt},
      {"9600abc", std::nullopt},
      {"96 00", std::nullopt},
      {"96\u300000", std::nullopt},
      {"0x2580", std::nullopt},
      {"9600.0", std::nullopt},
      {"９６００", std::nullopt},
      {"\u200b9600", std::nullopt},  // zero width space is not white space
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("value [" + c.value + "]");
    for (bool from_env : {false, true}) {
      SCOPED_TRACE(from_env ? "from PENDRA_PORT" : "from --port=");
      // The 9700 is a decoy: if a bad --port= value fell through to the environment, the port
      // would be 9700 instead of the default.
      pendra::PortResolution r = from_env ? resolve_port({}, c.value) : resolve_port({"--port=" + c.value}, "9700");
      if (c.port) {
        EXPECT_EQ(r.port, *c.port);
        EXPECT_FALSE(r.warning.has_value());
      } else {
        EXPECT_EQ(r.port, pendra::DEFAULT_PORT);
        // The warning shows the candidate exactly as found, white space kept.
        EXPECT_EQ(r.warning.value_or("<none>"), warning_for(c.value));
      }
    }
  }
}

}  // namespace
