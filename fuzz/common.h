#pragma once
// Helpers shared by the fuzz targets: a fuzz-time assertion that survives
// NDEBUG, silencing the event log, and small reference implementations that
// the server's text helpers are checked against. The references are written
// differently on purpose (byte-range tables instead of bit arithmetic, byte
// matching instead of decoding) so that a mistake is unlikely to be shared.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sanitizer/common_interface_defs.h>

// Aborts with a message when a checked property does not hold, so libFuzzer
// records the input as a crash. The message goes out as a sanitizer summary
// line, which reaches the real stderr even where fd 2 has been silenced.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) fuzzref::check_failed(__FILE__, __LINE__, #cond);                      \
  } while (0)

namespace fuzzref {

[[noreturn]] inline void check_failed(const char* file, int line, const char* what) {
  char message[512];
  std::snprintf(message, sizeof message, "FUZZ_CHECK failed at %s:%d: %s", file, line, what);
  __sanitizer_report_error_summary(message);
  std::abort();
}

// The event log writes straight to fd 2, once per control message. Asks
// libFuzzer (through its own argument list) to move its output and the
// sanitizer reports to a copy of stderr and to point fd 2 at /dev/null, unless
// the caller chose a -close_fd_mask of their own. Call from
// LLVMFuzzerInitialize, which runs before libFuzzer reads its flags.
inline void silence_stderr(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], "-close_fd_mask=", 15) == 0) return;
  }
  static char flag[] = "-close_fd_mask=2";
  char** args = static_cast<char**>(std::calloc(static_cast<std::size_t>(*argc) + 2, sizeof(char*)));
  if (!args) return;
  args[0] = (*argv)[0];
  args[1] = flag;  // first, so it is read like any flag the caller gave
  for (int i = 1; i < *argc; ++i) args[i + 1] = (*argv)[i];
  ++*argc;
  *argv = args;  // kept for the life of the process
}

// One UTF-8 sequence at `pos`, per the table of well-formed byte sequences
// (RFC 3629, section 4). Returns the code point and its length.
inline std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t pos) {
  auto at = [&](std::size_t i) -> int { return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : -1; };
  auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  int b0 = at(0);
  if (b0 < 0) return std::nullopt;
  if (b0 <= 0x7F) return std::pair<char32_t, std::size_t>{char32_t(b0), 1};
  int b1 = at(1), b2 = at(2), b3 = at(3);
  std::size_t len = 0;
  if (in(b0, 0xC2, 0xDF) && in(b1, 0x80, 0xBF)) {
    len = 2;
  } else if ((b0 == 0xE0 && in(b1, 0xA0, 0xBF)) || ((in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) && in(b1, 0x80, 0xBF)) ||
             (b0 == 0xED && in(b1, 0x80, 0x9F))) {
    if (in(b2, 0x80, 0xBF)) len = 3;
  } else if ((b0 == 0xF0 && in(b1, 0x90, 0xBF)) || (in(b0, 0xF1, 0xF3) && in(b1, 0x80, 0xBF)) ||
             (b0 == 0xF4 && in(b1, 0x80, 0x8F))) {
    if (in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF)) len = 4;
  }
  if (len == 0) return std::nullopt;
  char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (at(i) & 0x3F);
  return std::pair<char32_t, std::size_t>{cp, len};
}

inline bool valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    auto d = decode_at(s, pos);
    if (!d) return false;
    pos += d->second;
  }
  return true;
}

// The UTF-8 encodings of every White_Space code point.
inline constexpr std::string_view WHITE_SPACE[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Strips encoded white space from both ends by matching bytes. UTF-8 is
// self-synchronising, so a match at either end is always a whole character,
// whatever malformed bytes stand next to it.
inline std::string_view trim(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view w : WHITE_SPACE) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        again = true;
      }
    }
  }
  for (bool again = true; again;) {
    again = false;
    for (std::string_view w : WHITE_SPACE) {
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        again = true;
      }
    }
  }
  return s;
}

}  // namespace fuzzref
