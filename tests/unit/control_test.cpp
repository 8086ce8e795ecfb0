/*
 * Checks what the control protocol sends back and logs for incoming texts, and the exact bytes of
 * its replies. The fixture passes a text to handle_text for one Device, which pairs a Connection
 * with the outbox its replies land in, and returns the log lines captured meanwhile; received()
 * then empties that outbox. Devices in one test share the fixture's registry, so a join by one can
 * queue a message for another. Because received() drains, a test has to read or discard earlier
 * replies before it checks the next step.
 */
#include "relay/control.h"

#include <cctype>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

namespace {

namespace json = boost::json;

// Keys go in out of order and come out by byte value: "B" (0x42) precedes "a" (0x61), and "a"
// precedes "aa" because a prefix sorts first.
TEST(SerializeSorted, KeysInByteOrderCompact) {
  json::object joined;
  joined["role"] = "member";
  joined["members"] = 2u;
  joined["action"] = "joined";
  EXPECT_EQ(pendra::serialize_sorted(joined), R"({"action":"joined","members":2,"role":"member"})");

  json::object keys;
  keys["b"] = 1;
  keys["aa"] = 2;
  keys["a"] = 3;
  keys["B"] = 4;
  EXPECT_EQ(pendra::serialize_sorted(keys), R"({"B":4,"a":3,"aa":2,"b":1})");

  // Chinese text stays UTF-8, without \u escapes.
  json::object error{{"message", "房间号必须为4位数字"}, {"action", "error"}};
  EXPECT_EQ(pendra::serialize_sorted(error), R"({"action":"error","message":"房间号必须为4位数字"})");

  EXPECT_EQ(pendra::serialize_sorted(json::object{}), "{}");
}

TEST(FixedTexts, Exact) {
  EXPECT_EQ(*pendra::pong_json(), R"({"action":"pong"})");
  EXPECT_EQ(*pendra::peer_left_json(), R"({"action":"peer_left"})");
  EXPECT_EQ(*pendra::room_code_error_json(), R"({"action":"error","message":"房间号必须为4位数字"})");
}

TEST(JoinTexts, SameBytesAsTheSortedObject) {
  // The counts include the first two-digit number, 2^32 as the first value that no longer fits in
  // 32 bits, and ~0, the largest 64-bit value; text built from a narrower type would differ from
  // the serialized object.
  for (std::uint64_t members : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{10},
                                std::uint64_t{4294967296}, ~std::uint64_t{0}}) {
    for (bool first : {true, false}) {
      EXPECT_EQ(pendra::joined_json_text(members, first),
                pendra::serialize_sorted(
                    json::object{{"role", first ? "first" : "member"}, {"members", members}, {"action", "joined"}}))
          << members;
    }
    EXPECT_EQ(pendra::peer_joined_json_text(members),
              pendra::serialize_sorted(json::object{{"members", members}, {"action", "peer_joined"}}))
        << members;
  }
}

TEST(SendJson, PushesOneTextMessage) {
  pendra::Outbox box;
  EXPECT_TRUE(pendra::send_json(box.sender(), json::object{{"members", 2u}, {"action", "peer_joined"}}));
  std::vector<pendra::OutMessage> items;
  ASSERT_TRUE(box.take_all(items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].binary);
  EXPECT_EQ(*items[0].data, R"({"action":"peer_joined","members":2})");

  // Once the outbox is closed, both ways of sending report false, even through a sender obtained
  // afterwards.
  box.close();
  EXPECT_FALSE(pendra::send_json(box.sender(), json::object{{"action", "peer_left"}}));
  EXPECT_FALSE(pendra::send_json_text(box.sender(), pendra::peer_left_json()));
}

// One connection as the control protocol sees it, with its outbox.
struct Device {
  explicit Device(std::uint64_t id, std::shared_ptr<pendra::RoomRegistry> registry) {
    conn.conn_id = id;
    conn.registry = std::move(registry);
    conn.outbox = box.sender();
  }
  // The texts pushed onto this device's outbox since the last call.
  std::vector<std::string> received() {
    std::vector<pendra::OutMessage> items;
    // take_all has to report true for an open but empty outbox as well, because tests use an empty
    // result from here to show that nothing was sent.
    EXPECT_TRUE(box.take_all(items));
    std::vector<std::string> out;
    for (const auto& m : items) {
      EXPECT_FALSE(m.binary);
      out.push_back(*m.data);
    }
    return out;
  }
  pendra::Outbox box;
  pendra::Connection conn;
};

class HandleText : public ::testing::Test {
 protected:
  // Runs handle_text and returns the log lines it wrote, each as
  // "#id message" without the time stamp.
  std::vector<std::string> handle(Device& d, const std::string& text) {
    ::testing::internal::CaptureStderr();
    pendra::handle_text(d.conn, text);
    std::string out = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    // The group keeps the text from "#" on, so "[2024-05-01 09:03:07] #1 x" yields "#1 x". In this
    // syntax "." does not match a carriage return, so a raw one left in a message fails the match.
    static const std::regex line_pattern(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (#.*))");
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, line_pattern)) << line;
      lines.push_back(m.size() > 1 ? m[1].str() : line);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }

  using Lines = std::vector<std::string>;
  // Built anew for each test along with the fixture, so rooms and members do not carry over.
  std::shared_ptr<pendra::RoomRegistry> registry_ = std::make_shared<pendra::RoomRegistry>();
};

TEST_F(HandleText, PingIsAnsweredWithoutALogLine) {
  Device d(1, registry_);
  EXPECT_EQ(handle(d, R"({"action":"ping"})"), Lines{});
  EXPECT_EQ(handle(d, R"(["ping"])"), Lines{});
  EXPECT_EQ(handle(d, R"({"action":"ping","x":{"y":[1,2]}})"), Lines{});
  EXPECT_EQ(d.received(), (Lines{R"({"action":"pong"})", R"({"action":"pong"})", R"({"action":"pong"})"}));
}

TEST_F(HandleText, JoinRepliesAndNotifiesTheRoom) {
  Device first(1, registry_), second(2, registry_);
  EXPECT_EQ(handle(first, R"({"action":"join","room":"1234"})"),
            (Lines{"#1 加入房间 房间=12** 身份=创建者 成员数=1 成员列表=[#1:身份未确认]",
                   "#1 已通知 0 台设备：新设备加入"}));
  EXPECT_EQ(first.conn.current_room, "1234");
  EXPECT_EQ(first.received(), Lines{R"({"action":"joined","members":1,"role":"first"})"});

  // The room in this array is U+3000, 1234 and a space. Trimming leaves 1234, so this device joins
  // the room the first one created, and the trimmed code is what the connection keeps.
  EXPECT_EQ(handle(second, "[\"join\",\"\u30001234 \"]"),
            (Lines{"#2 加入房间 房间=12** 身份=加入者 成员数=2 成员列表=[#1:身份未确认 #2:身份未确认]",
                   "#2 已通知 1 台设备：新设备加入"}));
  EXPECT_EQ(second.conn.current_room, "1234");
  EXPECT_EQ(second.received(), Lines{R"({"action":"joined","members":2,"role":"member"})"});
  EXPECT_EQ(first.received(), Lines{R"({"action":"peer_joined","members":2})"});

  // A second join, whatever its code, is refused and answered with nothing.
  EXPECT_EQ(handle(second, R"({"action":"join","room":"5678"})"), Lines{"#2 重复加入请求，已忽略"});
  EXPECT_EQ(second.conn.current_room, "1234");
  EXPECT_EQ(second.received(), Lines{});
  EXPECT_EQ(registry_->lock().room_count(), 1u);
}

// The logged count is in bytes and taken after trimming: "１２３４" gives 4 * 3 = 12, " 12345 " gives
// 5, and a missing room gives 0. One device serves the whole table because a refused join leaves
// it outside a room, free to try again.
TEST_F(HandleText, InvalidRoomCodesGetTheErrorReply) {
  Device d(3, registry_);
  const std::string error = R"({"action":"error","message":"房间号必须为4位数字"})";
  struct Case {
    std::string text;
    std::string line;
  };
  const std::vector<Case> cases = {
      {R"({"action":"join","room":"１２３４"})", "#3 配对码格式错误，已拒绝 位数=12"},
      {R"({"action":"join","room":"12a4"})", "#3 配对码格式错误，已拒绝 位数=4"},
      {R"({"action":"join"})", "#3 配对码格式错误，已拒绝 位数=0"},
      {R"({"action":"join","room":" 12345 "})", "#3 配对码格式错误，已拒绝 位数=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(handle(d, c.text), Lines{c.line});
    EXPECT_EQ(d.received(), Lines{error});
    EXPECT_FALSE(d.conn.current_room.has_value());
  }
  EXPECT_EQ(registry_->lock().room_count(), 0u);
}

TEST_F(HandleText, RefusalsAreLoggedAndAnsweredWithNothing) {
  Device d(4, registry_);
  struct Case {
    std::string text;
    std::string line;
  };
  // Malformed texts are logged by their byte count alone, unknown actions by name with line breaks
  // escaped: the JSON \r\n is decoded to real control characters and logged again as visible \r\n,
  // so the entry stays on one line. The last case has neither a joined room nor a well-formed pub,
  // and the log names the room, so that check comes first.
  const std::vector<Case> cases = {
      {R"({"action":"ping"}x)", "#4 文本消息格式错误，已忽略 字节数=18"},
      {R"({"action":null})", "#4 文本消息格式错误，已忽略 字节数=15"},
      {R"({"action":"join","action":"join"})", "#4 文本消息格式错误，已忽略 字节数=33"},
      {R"({"action":"join","room":1234})", "#4 文本消息格式错误，已忽略 字节数=29"},
      {"[]", "#4 文本消息格式错误，已忽略 字节数=2"},
      {"房间", "#4 文本消息格式错误，已忽略 字节数=6"},
      {R"({"action":"Join"})", "#4 未知指令=Join，已忽略"},
      {R"({"action":" join"})", "#4 未知指令= join，已忽略"},
      {R"({"action":"join\r\n[2024-05-01 09:03:07] #1 x"})", R"(#4 未知指令=join\r\n[2024-05-01 09:03:07] #1 x，已忽略)"},
      {R"({"action":"a\u2028b\\n"})", R"(#4 未知指令=a\u2028b\n，已忽略)"},
      {R"({"action":"announce","pub":"zz"})", "#4 身份登记请求未加入房间，已忽略"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(handle(d, c.text), Lines{c.line});
    EXPECT_EQ(d.received(), Lines{});
  }
}

TEST_F(HandleText, AnnounceStoresTheIdentity) {
  Device a(1, registry_), b(2, registry_);
  handle(a, R"({"action":"join","room":"4821"})");
  handle(b, R"({"action":"join","room":"4821"})");
  // Throws away the join replies, so that the empty results expected at the end speak for the
  // announces alone.
  a.received();
  b.received();

  const std::string upper = "3F00A17C" + std::string(56, 'E');
  // The room named in an announce plays no part.
  EXPECT_EQ(handle(b, R"({"action":"announce","room":"9999","pub":")" + upper + "\"}"),
            (Lines{"#2 登记身份 房间=48** 标识=3f00a17c…", "#2 当前成员 [#1:身份未确认 #2:3f00a17c…]"}));
  std::string lower = upper;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The pairs 3F, +0, a1 and 7c decode to the bytes already stored, so the log reports no change:
  // identities are compared as decoded bytes, not as text. The empty room is ignored here as well.
  EXPECT_EQ(handle(b, R"(["announce","","3F+0a17c)" + lower.substr(8) + "\"]"),
            (Lines{"#2 登记身份 房间=48** 标识=3f00a17c…（无变化）", "#2 当前成员 [#1:身份未确认 #2:3f00a17c…]"}));

  EXPECT_EQ(handle(b, R"({"action":"announce","pub":")" + upper.substr(1) + "\"}"),
            Lines{"#2 身份标识格式错误，已忽略 位数=63"});
  EXPECT_EQ(handle(b, R"({"action":"announce","pub":")" + upper + "0\"}"),
            Lines{"#2 身份标识格式错误，已忽略 位数=65"});
  EXPECT_EQ(handle(b, R"({"action":"announce","pub":")" + upper.substr(0, 63) + "g\"}"),
            Lines{"#2 身份标识格式错误，已忽略 位数=64"});
  EXPECT_EQ(handle(b, R"({"action":"announce","pub":")" + upper.substr(0, 62) + "é\"}"),
            Lines{"#2 身份标识格式错误，已忽略 位数=64"});
  // The pub is not trimmed.
  EXPECT_EQ(handle(b, R"({"action":"announce","pub":" )" + upper + " \"}"),
            Lines{"#2 身份标识格式错误，已忽略 位数=66"});

  // Announces are answered with nothing, to anyone.
  EXPECT_EQ(a.received(), Lines{});
  EXPECT_EQ(b.received(), Lines{});
  auto reg = registry_->lock();
  EXPECT_EQ(reg.find_room("4821")->member_list(), "[#1:身份未确认 #2:3f00a17c…]");
}

}  // namespace
