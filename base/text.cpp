#include "base/text.h"

#include "base/utf8.h"

#include <cstdint>
#include <optional>

namespace pendra {
namespace {

struct Decoded {
  char32_t cp;
  std::size_t len;
};

// Decodes one well-formed UTF-8 sequence at the start of `s`, or nothing.
std::optional<Decoded> decode_one(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return Decoded{c0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((c0 & 0xE0) == 0xC0) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

// Decodes the last well-formed sequence ending at the end of `s`, or nothing.
std::optional<Decoded> decode_last(std::string_view s) {
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    auto d = decode_one(s.substr(s.size() - len));
    if (d && d->len == len) return d;
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  Utf8Checker checker;
  return checker.feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) && checker.complete();
}

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_unicode_white_space(std::string_view text) {
  while (true) {
    auto d = decode_one(text);
    if (!d || !is_unicode_white_space(d->cp)) break;
    text.remove_prefix(d->len);
  }
  while (true) {
    auto d = decode_last(text);
    if (!d || !is_unicode_white_space(d->cp)) break;
    text.remove_suffix(d->len);
  }
  return text;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    auto d = decode_one(text);
    text.remove_prefix(d ? d->len : 1);
    ++n;
  }
  return n;
}

std::size_t prefix_bytes_of_code_points(std::string_view text, std::size_t n) {
  std::size_t bytes = 0;
  while (n > 0 && bytes < text.size()) {
    auto d = decode_one(text.substr(bytes));
    bytes += d ? d->len : 1;
    --n;
  }
  return bytes;
}

std::string escape_for_log(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto d = decode_one(text);
    if (!d) {  // cannot happen for WebSocket text, but keep the byte as is
      out.push_back(text.front());
      text.remove_prefix(1);
      continue;
    }
    char32_t cp = d->cp;
    bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
    if (!control) {
      out.append(text.substr(0, d->len));
    } else if (cp == '\n') {
      out.append("\\n");
    } else if (cp == '\r') {
      out.append("\\r");
    } else if (cp == '\t') {
      out.append("\\t");
    } else {
      out.append("\\u");
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 0xF]);
    }
    text.remove_prefix(d->len);
  }
  return out;
}

}  // namespace pendra
