// The control-message path: the strict JoinMsg reader on arbitrary bytes,
// then handle_text with two connections sharing a real registry.
//
// The reader's verdict is checked against a reference built from Boost.JSON's
// own DOM parser (with a generous depth limit) plus a list of the outermost
// object's keys in the order they appear, so repeated keys are seen. Accepted
// fields must survive being written out and read back.
//
// For the control path the whole input is also split at NUL bytes (raw NUL
// is never valid JSON text, so no useful message is lost) into messages,
// given alternately to connection #1 and #2. After each message the replies
// on both outboxes are checked against what the protocol promises.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "fuzz/common.h"
#include "relay/connection_state.h"
#include "relay/control.h"
#include "relay/control_message.h"
#include "base/text.h"

namespace json = boost::json;

namespace {

constexpr std::size_t GENEROUS_DEPTH = 1u << 20;

// Records the keys of the outermost object, decoded, in order.
struct TopKeys {
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  std::vector<std::string> keys;
  std::string partial;
  std::size_t depth = 0;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return ++depth, true; }
  bool on_object_end(std::size_t, json::error_code&) { return --depth, true; }
  bool on_array_begin(json::error_code&) { return ++depth, true; }
  bool on_array_end(std::size_t, json::error_code&) { return --depth, true; }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1) partial.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1) {
      partial.append(s.data(), s.size());
      keys.push_back(std::move(partial));
      partial.clear();
    }
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// Levels of nesting, the outermost container counting as one. Iterative:
// the input may nest thousands deep.
std::size_t depth_of(const json::value& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json::value*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (v->is_object()) {
      deepest = std::max(deepest, d + 1);
      for (const auto& kv : v->get_object()) todo.emplace_back(&kv.value(), d + 1);
    } else if (v->is_array()) {
      deepest = std::max(deepest, d + 1);
      for (const auto& e : v->get_array()) todo.emplace_back(&e, d + 1);
    }
  }
  return deepest;
}

// What the reader must make of `text`, worked out from the DOM.
std::optional<pendra::JoinMsg> reference_join_msg(std::string_view text) {
  json::parse_options options;
  options.max_depth = GENEROUS_DEPTH;
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, options);
  if (ec) return std::nullopt;
  if (depth_of(v) > pendra::MAX_JSON_DEPTH) return std::nullopt;

  pendra::JoinMsg msg;
  if (v.is_array()) {
    const json::array& a = v.get_array();
    if (a.empty() || a.size() > 3) return std::nullopt;
    std::string* fields[] = {&msg.action, &msg.room, &msg.pub};
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!a[i].is_string()) return std::nullopt;
      fields[i]->assign(a[i].get_string().data(), a[i].get_string().size());
    }
    return msg;
  }
  if (!v.is_object()) return std::nullopt;

  json::basic_parser<TopKeys> keys_parser(options);
  keys_parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::nullopt;  // cannot happen: the DOM parse accepted it
  const std::vector<std::string>& keys = keys_parser.handler().keys;

  const json::object& o = v.get_object();
  for (auto [name, field, required] : {std::tuple{"action", &msg.action, true}, std::tuple{"room", &msg.room, false},
                                       std::tuple{"pub", &msg.pub, false}}) {
    std::size_t count = std::count(keys.begin(), keys.end(), name);
    if (count > 1 || (required && count == 0)) return std::nullopt;
    if (count == 1) {
      const json::value& field_value = o.at(name);
      if (!field_value.is_string()) return std::nullopt;
      field->assign(field_value.get_string().data(), field_value.get_string().size());
    }
  }
  return msg;
}

bool same(const pendra::JoinMsg& a, const pendra::JoinMsg& b) {
  return a.action == b.action && a.room == b.room && a.pub == b.pub;
}

void check_reader(std::string_view text) {
  std::optional<pendra::JoinMsg> got = pendra::parse_join_msg(text);
  std::optional<pendra::JoinMsg> want = reference_join_msg(text);
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (!got) return;
  FUZZ_CHECK(same(*got, *want));
  FUZZ_CHECK(pendra::is_valid_utf8(got->action) && pendra::is_valid_utf8(got->room) && pendra::is_valid_utf8(got->pub));

  // Written back out, as an object and as an array, the fields read the same.
  std::string as_object = json::serialize(json::object{{"action", got->action}, {"room", got->room}, {"pub", got->pub}});
  std::string as_array = json::serialize(json::array{json::string(got->action), json::string(got->room), json::string(got->pub)});
  for (const std::string& again : {as_object, as_array}) {
    std::optional<pendra::JoinMsg> reread = pendra::parse_join_msg(again);
    FUZZ_CHECK(reread && same(*reread, *got));
  }
}

// Two connections of one registry, as the connection handler sets them up.
struct Pair {
  std::shared_ptr<pendra::RoomRegistry> registry = std::make_shared<pendra::RoomRegistry>();
  pendra::Outbox boxes[2];
  pendra::Connection conns[2];

  Pair() {
    for (int i = 0; i < 2; ++i) {
      conns[i].conn_id = static_cast<std::uint64_t>(i + 1);
      conns[i].registry = registry;
      conns[i].outbox = boxes[i].sender();
    }
  }

  std::vector<std::string> drain(int i) {
    std::vector<pendra::OutMessage> items;
    FUZZ_CHECK(boxes[i].take_all(items));
    std::vector<std::string> texts;
    for (const auto& m : items) {
      FUZZ_CHECK(!m.binary && m.data);
      texts.push_back(*m.data);
    }
    return texts;
  }
};

std::string joined_text(std::size_t members) {
  return members == 1 ? R"({"action":"joined","members":1,"role":"first"})"
                      : R"({"action":"joined","members":)" + std::to_string(members) + R"(,"role":"member"})";
}

void check_control_path(std::string_view input) {
  Pair pair;
  std::size_t start = 0;
  for (int n = 0; n < 256 && start <= input.size(); ++n) {
    std::size_t end = std::min(input.find('\0', start), input.size());
    std::string_view text = input.substr(start, end - start);
    start = end + 1;

    const int me = n % 2, other = 1 - me;
    pendra::Connection& conn = pair.conns[me];
    const std::optional<std::string> room_before = conn.current_room;
    const std::optional<pendra::JoinMsg> msg = pendra::parse_join_msg(text);

    pendra::handle_text(conn, text);

    std::vector<std::string> mine = pair.drain(me), theirs = pair.drain(other);
    const std::string action = msg ? msg->action : std::string();
    const bool may_join = msg && action == "join" && !room_before;
    if (!may_join) FUZZ_CHECK(conn.current_room == room_before);

    if (!msg || (action != "join" && action != "ping")) {
      FUZZ_CHECK(mine.empty() && theirs.empty());
    } else if (action == "ping") {
      FUZZ_CHECK(mine.size() == 1 && mine[0] == R"({"action":"pong"})" && theirs.empty());
    } else if (room_before) {
      FUZZ_CHECK(mine.empty() && theirs.empty());  // a second join is ignored
    } else {
      std::string_view code = fuzzref::trim(msg->room);
      bool valid = code.size() == 4 && code.find_first_not_of("0123456789") == std::string_view::npos;
      if (!valid) {
        FUZZ_CHECK(!conn.current_room);
        FUZZ_CHECK(mine.size() == 1 && theirs.empty());
        FUZZ_CHECK(mine[0] == R"({"action":"error","message":"房间号必须为4位数字"})");
      } else {
        FUZZ_CHECK(conn.current_room == std::string(code));
        const bool together = pair.conns[other].current_room == conn.current_room;
        FUZZ_CHECK(mine.size() == 1 && mine[0] == joined_text(together ? 2 : 1));
        if (together) {
          FUZZ_CHECK(theirs.size() == 1 && theirs[0] == R"({"action":"peer_joined","members":2})");
        } else {
          FUZZ_CHECK(theirs.empty());
        }
      }
    }

    // A valid announce in a room sets exactly that identity.
    if (msg && action == "announce" && conn.current_room) {
      if (auto id = pendra::decode_identity_text(msg->pub)) {
        auto reg = pair.registry->lock();
        pendra::Room* room = reg.find_room(*conn.current_room);
        FUZZ_CHECK(room && room->members.count(conn.conn_id) == 1);
        FUZZ_CHECK(room->members.at(conn.conn_id).identity == id);
      }
    }
  }
  // The registry holds exactly the rooms the connections joined.
  auto reg = pair.registry->lock();
  for (const pendra::Connection& c : pair.conns) {
    if (!c.current_room) continue;
    pendra::Room* room = reg.find_room(*c.current_room);
    FUZZ_CHECK(room && room->members.count(c.conn_id) == 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzref::silence_stderr(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_reader(text);
  check_control_path(text);
  return 0;
}
