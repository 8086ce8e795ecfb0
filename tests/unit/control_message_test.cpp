/*
 * Pins the steps that turn an incoming text into usable data: a JSON object or array becomes an
 * action, a room and a pub, the room is trimmed and judged, and the pub is decoded from 64
 * characters into 32 bytes. The parser checks only shape and types, so odd actions and rooms such
 * as " 1234 " pass through it unchanged; the room functions and the decoder judge the content
 * afterwards. A refusal shows as an empty optional or, for room codes, as false.
 */
#include "relay/control_message.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using pendra::Identity;
using pendra::JoinMsg;
using pendra::MAX_JSON_DEPTH;
using pendra::parse_join_msg;

struct Accepted {
  std::string text;
  std::string action;
  std::string room;
  std::string pub;
};

// In the array form the position decides the field: ["announce","1","x"] gives action announce,
// room 1 and pub x, and places left off the end come back empty. In the object form only exact,
// lower-case keys of the outermost object count, so "Action" or a nested "room" changes nothing.
TEST(ParseJoinMsg, Accepts) {
  const std::vector<Accepted> cases = {
      // Objects, keys in any order.
      {R"({"action":"ping"})", "ping", "", ""},
      {R"({"action":"join","room":"1234"})", "join", "1234", ""},
      {R"({"room":"1234","action":"join"})", "join", "1234", ""},
      {R"({"action":"announce","room":"1","pub":"ab"})", "announce", "1", "ab"},
      {R"({"pub":"ab","room":"1","action":"announce"})", "announce", "1", "ab"},
      {R"({"action":"","room":"","pub":""})", "", "", ""},
      {R"({"action":"Join"})", "Join", "", ""},
      {R"({"action":" join"})", " join", "", ""},
      {R"({"action":"加入","room":" 1234 "})", "加入", " 1234 ", ""},
      // Arrays of one to three strings.
      {R"(["ping"])", "ping", "", ""},
      {R"(["join","1234"])", "join", "1234", ""},
      {R"(["announce","1","x"])", "announce", "1", "x"},
      {R"([ "join" , "1234" ])", "join", "1234", ""},
      // JSON white space around the value.
      {" \t\r\n{\"action\":\"ping\"} \t\r\n", "ping", "", ""},
      {"\n[\"ping\"]\n", "ping", "", ""},
      {"{ \"action\" :\t\"ping\"\n}", "ping", "", ""},
      // Other keys are ignored whatever their value, and may repeat.
      {R"({"action":"ping","x":{"y":[1,2]}})", "ping", "", ""},
      {R"({"n":1,"f":-1.5e3,"t":true,"u":false,"z":null,"s":"str","a":[],"o":{},"action":"ping"})", "ping", "", ""},
      {R"({"x":1,"action":"ping","x":[1],"x":{"a":"b"},"x":"again"})", "ping", "", ""},
      {R"({"":0,"action":"ping"})", "ping", "", ""},
      {R"({"Action":"join","ROOM":1,"action":"ping"})", "ping", "", ""},
      {R"({"big":123456789012345678901234567890,"action":"ping"})", "ping", "", ""},
      // Known keys inside an ignored value are someone else's.
      {R"({"action":"ping","o":{"action":"join","action":1,"room":null}})", "ping", "", ""},
      {R"({"o":{"room":"9999"},"action":"join","room":"1234","p":["pub","x"]})", "join", "1234", ""},
      // Escapes decoded in keys and values.
      {R"({"\u0061ction":"ping"})", "ping", "", ""},
      {R"({"act\u0069on":"j\u006Fin","r\u006fom":"\u0031234"})", "join", "1234", ""},
      {R"({"action":"a\nb\t\"\\\/"})", "a\nb\t\"\\/", "", ""},
      {R"({"action":"\u4e2d\ud83d\ude00"})", "中\xf0\x9f\x98\x80", "", ""},
      {R"(["\u0070ing","\u3000" ])", "ping", "\u3000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<JoinMsg> msg = parse_join_msg(c.text);
    // An ASSERT, because the lines below dereference msg, which is undefined for an empty
    // optional. A failure ends the whole test and leaves the later cases unrun.
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->action, c.action);
    EXPECT_EQ(msg->room, c.room);
    EXPECT_EQ(msg->pub, c.pub);
  }
}

TEST(ParseJoinMsg, Refuses) {
  const std::vector<std::string> cases = {
      // Not one JSON value.
      "",
      "   ",
      R"({"action":"ping"}x)",
      R"({"action":"ping"}{})",
      R"({"action":"ping"} ["ping"])",
      R"({"action":"ping")",
      R"({"action":"ping",})",
      R"({action:"ping"})",
      R"({'action':'ping'})",
      R"(["ping",])",
      R"({"action":"ping","x":})",
      R"({"action":"ping","x":01})",
      R"({"action":"ping","x":NaN})",
      R"({"action":"ping","x":[1,]})",
      R"({"action":"ping","x":"unterminated})",
      // White space outside JSON's own set.
      "\u00a0{\"action\":\"ping\"}",
      "{\"action\":\"ping\"}\u00a0",
      "\u3000[\"ping\"]",
      "\v{\"action\":\"ping\"}",
      "{\"action\":\"ping\"}\f",
      "\ufeff{\"action\":\"ping\"}",
      // Comments.
      R"({"action":"ping"} // note)",
      R"(/* note */ {"action":"ping"})",
      R"({"action":"ping" /* note */})",
      // Not an object or array.
      R"("ping")",
      "1",
      "null",
      "true",
      // Arrays.
      "[]",
      R"(["announce","1","x","y"])",
      R"([1])",
      R"(["ping",1])",
      R"(["ping",null])",
      R"(["ping",true])",
      R"(["ping",["x"]])",
      R"(["ping",{}])",
      R"([["ping"]])",
      R"([{"action":"ping"}])",
      // Objects: action required, known keys once and as strings.
      "{}",
      R"({"room":"1234"})",
      R"({"x":"ping"})",
      R"({"action":null})",
      R"({"action":1})",
      R"({"action":true})",
      R"({"action":["ping"]})",
      R"({"action":{"x":"ping"}})",
      R"({"action":"ping","action":"ping"})",
      R"({"action":"ping","\u0061ction":"join"})",
      R"({"action":"join","room":"1234","room":"1234"})",
      R"({"action":"announce","pub":"x","pub":"x"})",
      R"({"action":"join","room":1234})",
      R"({"action":"join","room":null})",
      R"({"action":"join","room":["1234"]})",
      R"({"action":"announce","pub":123})",
      R"({"action":"announce","pub":{}})",
      R"({"room":1234,"action":"join"})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    std::optional<JoinMsg> msg = parse_join_msg(text);
    EXPECT_FALSE(msg.has_value()) << "action=" << msg->action;
  }
}

// A value of exactly `levels` nested arrays or objects.
std::string nested(std::size_t levels, bool objects) {
  // For levels = 3 this gives "[[[]]]", and the object branch gives {"k":{"k":{}}}. The loops
  // there start at 1 because the innermost {} is a level itself, so two wrappings make three
  // levels.
  if (!objects) return std::string(levels, '[') + std::string(levels, ']');
  std::string out;
  for (std::size_t i = 1; i < levels; ++i) out += R"({"k":)";
  out += "{}";
  for (std::size_t i = 1; i < levels; ++i) out += "}";
  return out;
}

TEST(ParseJoinMsg, NestingLimit) {
  ASSERT_EQ(MAX_JSON_DEPTH, 127u);
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    // The outermost object is level 1, so its ignored value may have 126.
    const std::string deepest = nested(MAX_JSON_DEPTH - 1, objects);
    const std::string too_deep = nested(MAX_JSON_DEPTH, objects);
    // One level over is 1 + 127 = 128. The deep value is tried both after and before the action
    // key, so the limit has to hold whether or not the required key has been read yet.
    EXPECT_TRUE(parse_join_msg(R"({"action":"ping","x":)" + deepest + "}").has_value());
    EXPECT_FALSE(parse_join_msg(R"({"action":"ping","x":)" + too_deep + "}").has_value());
    EXPECT_TRUE(parse_join_msg(R"({"x":)" + deepest + R"(,"action":"ping"})").has_value());
    EXPECT_FALSE(parse_join_msg(R"({"x":)" + too_deep + R"(,"action":"ping"})").has_value());
    // The same count when the deep value sits further inside ignored values.
    EXPECT_TRUE(parse_join_msg(R"({"action":"ping","x":{"y":[)" + nested(MAX_JSON_DEPTH - 3, objects) + "]}}")
                    .has_value());
    // The outer object, x's object and y's array take levels 1 to 3, so 124 more reach 127 and are
    // accepted, while 125 more make 128 and are refused.
    EXPECT_FALSE(parse_join_msg(R"({"action":"ping","x":{"y":[)" + nested(MAX_JSON_DEPTH - 2, objects) + "]}}")
                     .has_value());
  }
  // Very deep input is refused without trouble.
  EXPECT_FALSE(parse_join_msg(R"({"action":"ping","x":)" + nested(100000, false) + "}").has_value());
  EXPECT_FALSE(parse_join_msg(std::string(100000, '[')).has_value());
}

// Trimming removes Unicode white space at the ends, such as U+3000, U+00A0 and U+2028, but leaves
// U+200B and anything inside the code. A valid code is then exactly four ASCII digits: "１２３４" has
// four characters, yet none of its twelve bytes is an ASCII digit.
TEST(RoomCode, TrimAndValidate) {
  struct Case {
    std::string room;
    std::string trimmed;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"1234", "1234", true},
      {"0000", "0000", true},
      {"9999", "9999", true},
      {"0042", "0042", true},
      {" 1234 ", "1234", true},
      {"\t1234\r\n", "1234", true},
      {"\u30001234\u3000", "1234", true},
      {"\u00a01234\u2028", "1234", true},
      {"１２３４", "１２３４", false},  // full-width digits, 12 bytes
      {"١٢٣٤", "١٢٣٤", false},          // Arabic-Indic digits
      {"12a4", "12a4", false},
      {"", "", false},
      {"   ", "", false},
      {"123", "123", false},
      {"12345", "12345", false},
      {"1 34", "1 34", false},
      {"12\u30004", "12\u30004", false},
      {"+123", "+123", false},
      {"-123", "-123", false},
      {"12.4", "12.4", false},
      {"123/", "123/", false},  // the bytes just below and above the digits
      {"123:", "123:", false},
      {"\u200b1234", "\u200b1234", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.room + "]");
    std::string_view trimmed = pendra::trim_room_code(c.room);
    EXPECT_EQ(trimmed, c.trimmed);
    EXPECT_EQ(pendra::is_valid_room_code(trimmed), c.valid);
  }
}

// Byte i is i * 8 + 1, so the values run 1, 9, 17 and on to 31 * 8 + 1 = 249. They fit in a byte
// and are all different, so a swapped or skipped pair changes the result.
Identity counting_identity() {
  Identity id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 8 + 1);
  return id;
}

// Writes the high half first: 0xA1 becomes digits[10] and digits[1], "a1". Byte n thus stands at
// characters 2n and 2n + 1, which the tests rely on when they replace a single pair.
std::string hex_of(const Identity& id, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : id) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

TEST(DecodeIdentityText, AcceptedForms) {
  const Identity id = counting_identity();
  EXPECT_EQ(pendra::decode_identity_text(hex_of(id, false)), id);
  EXPECT_EQ(pendra::decode_identity_text(hex_of(id, true)), id);

  // Either case in either place of a pair.
  std::string mixed = hex_of(id, false);
  for (std::size_t i = 0; i < mixed.size(); i += 3) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  EXPECT_EQ(pendra::decode_identity_text(mixed), id);

  Identity all_ff;
  all_ff.fill(0xFF);
  EXPECT_EQ(pendra::decode_identity_text(std::string(64, 'f')), all_ff);
  EXPECT_EQ(pendra::decode_identity_text(std::string(64, '0')), Identity{});

  // "+" and one hex digit read as that digit.
  std::string plus;
  for (int i = 0; i < 32; ++i) plus += "+f";
  Identity all_0f;
  all_0f.fill(0x0F);
  EXPECT_EQ(pendra::decode_identity_text(plus), all_0f);

  std::string mixed_plus = hex_of(id, false);
  // Characters 0 and 1 are the pair of byte 0, characters 62 and 63 that of byte 31. Each
  // replacement is two characters long, so the text keeps its length and only those two bytes
  // differ.
  mixed_plus.replace(0, 2, "+A");
  mixed_plus.replace(62, 2, "+0");
  Identity expected = id;
  expected[0] = 0x0A;
  expected[31] = 0x00;
  EXPECT_EQ(pendra::decode_identity_text(mixed_plus), expected);
}

TEST(DecodeIdentityText, RefusedForms) {
  const std::string good = hex_of(counting_identity(), false);
  // The refusals below mean something only if the unaltered text decodes; otherwise they would
  // pass for an unrelated reason.
  ASSERT_TRUE(pendra::decode_identity_text(good).has_value());

  // Each entry is two bytes, the last being a single two-byte UTF-8 character, so the altered text
  // keeps its length and the refusal has to come from the pair. A "+" is accepted only in front of
  // a hex digit, so "f+" and "++" fail.
  const std::vector<std::string> bad_pairs = {"f+", "++", "g0", "0g", "G0", " 0", "0 ", "-1", "+-",
                                              "0x", "\xc3\xa9"};
  for (const std::string& pair : bad_pairs) {
    for (std::size_t at : {0u, 31u}) {
      std::string text = good;
      text.replace(2 * at, 2, pair);
      SCOPED_TRACE("pair [" + pair + "] at " + std::to_string(at));
      ASSERT_EQ(text.size(), 64u);
      EXPECT_FALSE(pendra::decode_identity_text(text).has_value());
    }
  }

  // Wrong lengths.
  EXPECT_FALSE(pendra::decode_identity_text("").has_value());
  EXPECT_FALSE(pendra::decode_identity_text(good.substr(0, 63)).has_value());
  EXPECT_FALSE(pendra::decode_identity_text(good + "0").has_value());
  EXPECT_FALSE(pendra::decode_identity_text(good + good).has_value());
  EXPECT_FALSE(pendra::decode_identity_text(good.substr(0, 62)).has_value());
  // Full-width letters: 64 bytes, not ASCII.
  std::string wide = good.substr(0, 58) + "ａｂ";
  // Each full-width letter takes three bytes in UTF-8, so 58 + 2 * 3 = 64 satisfies the length
  // rule and the bytes themselves must be refused.
  ASSERT_EQ(wide.size(), 64u);
  EXPECT_FALSE(pendra::decode_identity_text(wide).has_value());
}

}  // namespace
