#pragma once
// Small text helpers shared by the port reader, the control protocol and the
// event log. They work on UTF-8 bytes and never allocate more than their
// result.

#include <string>
#include <string_view>

namespace pendra {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// True for the code points of Unicode's White_Space property: U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. The C library's isspace/iswspace do not cover this set
// in the default locale, hence our own table.
bool is_unicode_white_space(char32_t cp);

// `text` without the Unicode white space at either end. Bytes that are not
// well-formed UTF-8 are never treated as white space, so trimming stops at
// them.
std::string_view trim_unicode_white_space(std::string_view text);

// Number of Unicode scalar values in well-formed UTF-8 (a malformed byte
// counts as one).
std::size_t count_code_points(std::string_view text);

// Byte length of the first `n` code points of `text` (all of it when it has
// fewer).
std::size_t prefix_bytes_of_code_points(std::string_view text, std::size_t n);

// Device-chosen text made safe for one log line: control characters
// (U+0000..U+001F, U+007F..U+009F) and the line and paragraph separators
// (U+2028, U+2029) are written as escapes (\n, \r, \t, \u0000 style), so a
// device cannot end a line and forge lines of its own. A backslash is kept as
// it is; every other character is unchanged.
std::string escape_for_log(std::string_view text);

}  // namespace pendra
