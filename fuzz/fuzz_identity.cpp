// The small text readers devices reach: identity texts, room codes, Unicode
// trimming, UTF-8 validation, code point counting and the log escaping, each
// checked against a plain reference on the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/common.h"
#include "relay/control_message.h"
#include "base/text.h"

namespace {

int hex_digit(char c) {
  static constexpr std::string_view lower = "0123456789abcdef", upper = "0123456789ABCDEF";
  if (auto i = lower.find(c); i != std::string_view::npos) return static_cast<int>(i);
  if (auto i = upper.find(c); i != std::string_view::npos) return static_cast<int>(i);
  return -1;
}

// 32 pairs: two hex digits, or "+" and one hex digit.
std::optional<pendra::Identity> reference_identity(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  pendra::Identity id{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = text[2 * i] == '+' ? 0 : hex_digit(text[2 * i]);
    int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

// Control characters and the two separators as escapes, everything else,
// malformed bytes included, as it is.
std::string reference_escape(std::string_view s) {
  std::string out;
  for (std::size_t pos = 0; pos < s.size();) {
    auto d = fuzzref::decode_at(s, pos);
    if (!d) {
      out += s[pos++];
      continue;
    }
    char32_t cp = d->first;
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s.substr(pos, d->second));
    }
    pos += d->second;
  }
  return out;
}

// Code points, a malformed byte counting as one.
std::size_t reference_count(std::string_view s, std::size_t limit, std::size_t* bytes) {
  std::size_t n = 0, pos = 0;
  while (pos < s.size() && n < limit) {
    auto d = fuzzref::decode_at(s, pos);
    pos += d ? d->second : 1;
    ++n;
  }
  if (bytes) *bytes = pos;
  return n;
}

// Nothing in escaped text may end a line or steer a terminal, however it is
// decoded: no raw C0 byte or DEL, no C1 control in UTF-8 form (C2 80..C2 9F),
// no U+2028/U+2029.
bool free_of_line_breaks_and_controls(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80)
      return false;
  }
  return s.find("\xE2\x80\xA8") == std::string_view::npos && s.find("\xE2\x80\xA9") == std::string_view::npos;
}

void check_text(std::string_view s) {
  FUZZ_CHECK(pendra::is_valid_utf8(s) == fuzzref::valid_utf8(s));

  std::string_view trimmed = pendra::trim_unicode_white_space(s);
  FUZZ_CHECK(trimmed == fuzzref::trim(s));
  // A view into the input, never a copy.
  FUZZ_CHECK(trimmed.empty() || (trimmed.data() >= s.data() && trimmed.data() + trimmed.size() <= s.data() + s.size()));

  std::string_view room = pendra::trim_room_code(s);
  FUZZ_CHECK(room == trimmed);
  bool four_digits = room.size() == 4 && room.find_first_not_of("0123456789") == std::string_view::npos;
  FUZZ_CHECK(pendra::is_valid_room_code(room) == four_digits);

  std::string escaped = pendra::escape_for_log(s);
  FUZZ_CHECK(free_of_line_breaks_and_controls(escaped));
  FUZZ_CHECK(escaped == reference_escape(s));

  FUZZ_CHECK(pendra::count_code_points(s) == reference_count(s, s.size() + 1, nullptr));
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, s.size() / 2, s.size() + 3}) {
    std::size_t bytes = 0;
    reference_count(s, n, &bytes);
    FUZZ_CHECK(pendra::prefix_bytes_of_code_points(s, n) == bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  check_text(s);

  // Identity texts are exactly 64 bytes: also try the first 64 bytes, so the
  // fuzzer reaches the pair decoding from inputs of any length.
  for (std::string_view text : {s, s.substr(0, 64)}) {
    auto got = pendra::decode_identity_text(text);
    auto want = reference_identity(text);
    FUZZ_CHECK(got.has_value() == want.has_value());
    if (got) FUZZ_CHECK(*got == *want);
  }
  return 0;
}
