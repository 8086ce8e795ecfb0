#include "base/text.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

TEST(IsValidUtf8, WellFormedAndMalformed) {
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"ASCII", "abc 123", true},
      {"embedded NUL", "a\0b"s, true},
      {"Chinese", "房间号", true},
      {"smallest two-byte", "\xc2\x80", true},
      {"largest three-byte", "\xef\xbf\xbf", true},
      {"four-byte emoji", "\xf0\x9f\x98\x80", true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation byte", "\x80", false},
      {"0xFF", "\xff", false},
      {"0xFE", "\xfe", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong C1", "\xc1\xbf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"overlong four-byte", "\xf0\x80\x80\xaf", false},
      {"high surrogate", "\xed\xa0\x80", false},
      {"low surrogate", "\xed\xbf\xbf", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", false},
      {"truncated at end", "ab\xe4\xb8", false},
      {"lead byte followed by ASCII", "\xe4" "abc", false},
      {"valid then invalid", "房\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pendra::is_valid_utf8(c.text), c.valid);
  }
}

TEST(IsUnicodeWhiteSpace, ExactlyTheWhiteSpaceProperty) {
  const std::vector<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                       0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                       0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                                       0x3000};
  for (char32_t cp : white) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_TRUE(pendra::is_unicode_white_space(cp));
  }
  // Neighbours of the set and look-alikes that are not white space.
  const std::vector<char32_t> other = {0x00,   0x08,   0x0E,   0x1F,   0x21,   'a',    0x84,   0x86,
                                       0x9F,   0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x200C,
                                       0x200D, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF,
                                       0x3001, 0xFEFF, 0xFF10, 0x10FFFF};
  for (char32_t cp : other) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_FALSE(pendra::is_unicode_white_space(cp));
  }
}

TEST(TrimUnicodeWhiteSpace, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing to trim", "abc", "abc"},
      {"ASCII spaces", "  abc  ", "abc"},
      {"ASCII control white space", "\t\n\v\f\r abc \r\n\t", "abc"},
      {"ideographic space", "\u3000abc\u3000", "abc"},
      {"no-break space and NEL", "\u00a0\u0085abc\u0085\u00a0", "abc"},
      {"line and paragraph separators", "\u2028abc\u2029", "abc"},
      {"the rest of the set", "\u1680\u2000\u2005\u200aabc\u202f\u205f\u3000", "abc"},
      {"mixed run", " \u3000\t\u00a0abc\u2028 \u0085", "abc"},
      {"inner space kept", " a b ", "a b"},
      {"inner ideographic space kept", "\u3000a\u3000b\u3000", "a\u3000b"},
      {"Chinese kept", " 房间 ", "房间"},
      {"empty", "", ""},
      {"only white space", " \u3000\u00a0\t ", ""},
      {"zero width space is no white space", "\u200babc\u200b", "\u200babc\u200b"},
      {"BOM is no white space", "\ufeffabc", "\ufeffabc"},
      {"stops at an invalid byte in front", " \xff abc ", "\xff abc"},
      {"stops at an invalid byte at the end", " abc \xfe ", "abc \xfe"},
      {"lone 0xA0 byte is not U+00A0", " \xa0" "abc\xa0 ", "\xa0" "abc\xa0"},
      {"lone 0x85 byte is not U+0085", "\x85" "abc", "\x85" "abc"},
      {"truncated sequence at the end", "abc \xe3\x80", "abc \xe3\x80"},
      {"continuation before a space", "abc\x80 ", "abc\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pendra::trim_unicode_white_space(c.text), c.expected);
  }
}

TEST(CodePoints, CountAndPrefix) {
  EXPECT_EQ(pendra::count_code_points(""), 0u);
  EXPECT_EQ(pendra::count_code_points("abc"), 3u);
  EXPECT_EQ(pendra::count_code_points("房间号"), 3u);
  EXPECT_EQ(pendra::count_code_points("\xf0\x9f\x98\x80" "a"), 2u);
  EXPECT_EQ(pendra::count_code_points("\xff\xfe"), 2u);  // one per malformed byte

  EXPECT_EQ(pendra::prefix_bytes_of_code_points("房间abc", 2), 6u);
  EXPECT_EQ(pendra::prefix_bytes_of_code_points("a\xf0\x9f\x98\x80" "b", 2), 5u);
  EXPECT_EQ(pendra::prefix_bytes_of_code_points("a", 5), 1u);
  EXPECT_EQ(pendra::prefix_bytes_of_code_points("abc", 0), 0u);
}

TEST(EscapeForLog, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain ASCII", "Join", "Join"},
      {"Chinese", "加入房间", "加入房间"},
      {"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"backslash and quotes kept", R"(a\nb "q" \u0000)", R"(a\nb "q" \u0000)"},
      {"space and DEL neighbours kept", " ~", " ~"},
      {"line feed", "a\nb", R"(a\nb)"},
      {"carriage return", "a\rb", R"(a\rb)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"NUL", "a\0b"s, R"(a\u0000b)"},
      {"other C0", "\x01\x0b\x0c\x1b\x1f", R"(\u0001\u000b\u000c\u001b\u001f)"},
      {"DEL", "\x7f", R"(\u007f)"},
      {"C1 range", "\u0080\u0085\u009f", R"(\u0080\u0085\u009f)"},
      {"no-break space kept", "\u00a0", "\u00a0"},
      {"line separator", "\u2028", R"(\u2028)"},
      {"paragraph separator", "\u2029", R"(\u2029)"},
      {"neighbours of the separators kept", "\u2027\u202a", "\u2027\u202a"},
      {"forged line", "join\r\n[2024-05-01 09:03:07] #1 加入房间",
       R"(join\r\n[2024-05-01 09:03:07] #1 加入房间)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pendra::escape_for_log(c.text), c.expected);
  }
}

TEST(EscapeForLog, NoLineBreakSurvives) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\u0085\u2028\u2029";
  std::string escaped = pendra::escape_for_log(all);
  for (std::string_view bad : {"\n"sv, "\r"sv, "\v"sv, "\f"sv, "\u0085"sv, "\u2028"sv, "\u2029"sv}) {
    EXPECT_EQ(escaped.find(bad), std::string::npos);
  }
  // Printable ASCII, backslash included, passes unchanged.
  EXPECT_NE(escaped.find(all.substr(0x20, 0x7f - 0x20)), std::string::npos);
}

}  // namespace
