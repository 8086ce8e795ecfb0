#pragma once
// The one UTF-8 validator of the server: the WebSocket reader checks text
// messages with it as their bytes arrive, and is_valid_utf8 (text.h) checks
// whole strings with it.

#include <cstddef>
#include <cstdint>

namespace pendra {

// Checks UTF-8 fed in pieces of any size: a character split between pieces
// is checked as a whole. Rejects overlong forms, surrogates and anything
// above U+10FFFF at the first byte that cannot belong to well-formed text.
class Utf8Checker {
 public:
  // False once the bytes so far cannot begin well-formed UTF-8.
  bool feed(const std::uint8_t* data, std::size_t n);
  // True when the bytes so far end on a character boundary.
  bool complete() const { return need_ == 0; }
  void reset() {
    need_ = 0;
    lo_ = 0x80;
    hi_ = 0xBF;
  }

 private:
  std::uint8_t need_ = 0;           // continuation bytes still expected
  std::uint8_t lo_ = 0x80;          // range of the next continuation byte
  std::uint8_t hi_ = 0xBF;
};

}  // namespace pendra
