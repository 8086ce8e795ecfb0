/*
 * Checks the functions that turn room codes, identities, members, connection ids and endpoints
 * into the short texts used in log lines. Room codes and identities are shown only in part, by
 * their first two characters or first four bytes, and lists of ids come out in numeric order
 * whatever order they went in. The functions are called with ready values, so no connection is
 * opened.
 */
#include "relay/display.h"
#include "relay/connection.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using pendra::Identity;

Identity identity_starting_with(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
                                std::uint8_t rest = 0xEE) {
  Identity id;
  id.fill(rest);
  id[0] = b0;
  id[1] = b1;
  id[2] = b2;
  id[3] = b3;
  return id;
}

// The first two characters stay and each further one becomes a "*", counted by code point: "a中b"
// is five bytes but three characters, so one star follows. Codes of up to two characters therefore
// show in full.
TEST(MaskRoomCode, CountsCharacters) {
  struct Case {
    std::string code;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"4821", "48**"},
      {"0042", "00**"},
      {"0007", "00**"},
      {"12345", "12***"},
      {"123", "12*"},
      {"ab", "ab"},
      {"a", "a"},
      {"", ""},
      {"１２３４", "１２**"},  // full-width digits: one "*" per character, not per byte
      {"中文房间号", "中文***"},
      {"a中b", "a中*"},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(pendra::mask_room_code(c.code), c.expected);
  }
}

TEST(ShortIdentity, FirstFourBytesInLowercaseHex) {
  EXPECT_EQ(pendra::short_identity(identity_starting_with(0x00, 0x0F, 0xA0, 0xFF)), "000fa0ff\u2026");
  // The remaining 28 bytes never show.
  EXPECT_EQ(pendra::short_identity(identity_starting_with(0x00, 0x0F, 0xA0, 0xFF, 0x12)), "000fa0ff\u2026");
  EXPECT_EQ(pendra::short_identity(identity_starting_with(0x3F, 0x00, 0xA1, 0x7C)), "3f00a17c\u2026");
  EXPECT_EQ(pendra::short_identity(Identity{}), "00000000\u2026");
  // Eight digits and the one three-byte ellipsis.
  EXPECT_EQ(pendra::short_identity(identity_starting_with(0xAB, 0xCD, 0xEF, 0x01)).size(), 8u + 3u);
}

TEST(MemberLabel, WithAndWithoutIdentity) {
  EXPECT_EQ(pendra::member_label(12, std::nullopt), "#12:身份未确认");
  EXPECT_EQ(pendra::member_label(12, identity_starting_with(0x3F, 0x00, 0xA1, 0x7C)), "#12:3f00a17c\u2026");
  EXPECT_EQ(pendra::member_label(18446744073709551615u, std::nullopt), "#18446744073709551615:身份未确认");
}

TEST(MemberList, SortsNumerically) {
  // The views below are built from pointers to these two objects, so both must outlive them.
  const std::optional<Identity> none;
  const std::optional<Identity> known = identity_starting_with(0x3F, 0x00, 0xA1, 0x7C);

  // As text, "#10" would sort before "#2"; sorting by number puts 2 first.
  std::vector<pendra::MemberView> two = {{10, &none}, {2, &none}};
  EXPECT_EQ(pendra::member_list(two), "[#2:身份未确认 #10:身份未确认]");

  std::vector<pendra::MemberView> mixed = {{12, &known}, {9, &none}};
  EXPECT_EQ(pendra::member_list(mixed), "[#9:身份未确认 #12:3f00a17c\u2026]");

  std::vector<pendra::MemberView> wide = {{1000000000000, &none}, {100, &known}, {9, &none}, {11, &none}};
  EXPECT_EQ(pendra::member_list(wide),
            "[#9:身份未确认 #11:身份未确认 #100:3f00a17c\u2026 #1000000000000:身份未确认]");

  std::vector<pendra::MemberView> one = {{5, &none}};
  EXPECT_EQ(pendra::member_list(one), "[#5:身份未确认]");

  std::vector<pendra::MemberView> empty;
  EXPECT_EQ(pendra::member_list(empty), "[]");
}

TEST(ConnectionList, SortsNumericallyAndJoins) {
  struct Case {
    std::vector<std::uint64_t> ids;
    std::string expected;
  };
  // The last pair straddles the 32-bit boundary: cut to 32 bits, 4294967296 would become 0 and
  // come out first.
  const std::vector<Case> cases = {
      {{11, 2, 5}, "#2、#5、#11"},
      {{7}, "#7"},
      {{}, ""},
      {{100, 9, 10, 1}, "#1、#9、#10、#100"},
      {{4294967296, 4294967295}, "#4294967295、#4294967296"},
  };
  // c is a copy: cases is const, and this way connection_list is handed a list it is free to
  // reorder.
  for (auto c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(pendra::connection_list(c.ids), c.expected);
  }
}

// An IPv6 address goes in square brackets, since "::1:80" could itself be read as an address and
// hide where the port begins.
TEST(FormatEndpoint, Table) {
  namespace ip = boost::asio::ip;
  struct Case {
    const char* address;
    unsigned short port;
    const char* expected;
  };
  const Case cases[] = {
      {"192.168.1.20", 51514, "192.168.1.20:51514"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"255.255.255.255", 65535, "255.255.255.255:65535"},
      {"10.0.100.9", 9, "10.0.100.9:9"},
      {"::1", 80, "[::1]:80"},
  };
  for (const Case& c : cases) {
    pendra::tcp::endpoint e(ip::make_address(c.address), c.port);
    EXPECT_EQ(pendra::format_endpoint(e), c.expected) << c.address;
  }
}

}  // namespace
