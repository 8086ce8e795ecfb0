#include "relay/control_message.h"

#include <boost/json/basic_parser_impl.hpp>

#include "base/text.h"

namespace pendra {
namespace {

namespace json = boost::json;

// SAX handler for parse_join_msg. Boost.JSON's DOM parser would keep a
// repeated key silently and has depth rules of its own, so the rules are
// checked here, event by event, as the parser walks the text.
class JoinMsgHandler {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  JoinMsg msg;
  bool has_action = false;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code& ec) {
    if (top_ == Top::Object && !has_action) return fail(ec);
    if (top_ == Top::Array && elements_ == 0) return fail(ec);
    return true;
  }

  bool on_object_begin(json::error_code& ec) { return open(Top::Object, ec); }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code& ec) { return open(Top::Array, ec); }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    target_ = nullptr;
    bool* seen = nullptr;
    if (key_ == "action") {
      target_ = &msg.action, seen = &seen_action_;
    } else if (key_ == "room") {
      target_ = &msg.room, seen = &seen_room_;
    } else if (key_ == "pub") {
      target_ = &msg.pub, seen = &seen_pub_;
    }
    key_.clear();
    if (seen) {
      if (*seen) return fail(ec);  // a known key may appear once only
      *seen = true;
      if (target_ == &msg.action) has_action = true;
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ == 1) {
      if (std::string* dst = string_target()) dst->append(s.data(), s.size());
    }
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ == 1) {
      if (top_ == Top::Array) {
        if (elements_ == 3) return fail(ec);
        string_target()->append(s.data(), s.size());
        if (elements_ == 0) has_action = true;
        ++elements_;
      } else if (target_) {
        target_->append(s.data(), s.size());
        target_ = nullptr;
      }
    }
    return true;
  }

  bool on_number_part(json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_bool(bool, json::error_code& ec) { return scalar(ec); }
  bool on_null(json::error_code& ec) { return scalar(ec); }
  bool on_comment_part(json::string_view, json::error_code& ec) { return fail(ec); }
  bool on_comment(json::string_view, json::error_code& ec) { return fail(ec); }

 private:
  enum class Top { None, Object, Array };

  static bool fail(json::error_code& ec) {
    ec = json::error::syntax;
    return false;
  }

  // A container begins: as the whole value, as a member or element of the
  // outermost value, or deeper.
  bool open(Top kind, json::error_code& ec) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (depth_ == 1 && !value_may_be_anything()) {
      return fail(ec);
    }
    if (++depth_ > MAX_JSON_DEPTH) return fail(ec);
    return true;
  }

  // A number, boolean or null.
  bool scalar(json::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ == 1 && !value_may_be_anything()) return fail(ec);
    return true;
  }

  // At level 1: true for the value of an ignored key, false for an element
  // of the outermost array or the value of a known key (those must be
  // strings).
  bool value_may_be_anything() const { return top_ == Top::Object && target_ == nullptr; }

  // Where the characters of a string at level 1 go, if anywhere.
  std::string* string_target() {
    if (top_ == Top::Array) {
      switch (elements_) {
        case 0: return &msg.action;
        case 1: return &msg.room;
        case 2: return &msg.pub;
        default: return &overflow_;
      }
    }
    return target_;
  }

  Top top_ = Top::None;
  std::size_t depth_ = 0;
  std::size_t elements_ = 0;
  std::string key_;
  std::string* target_ = nullptr;  // the known key whose value comes next
  std::string overflow_;           // a fourth array element, refused at its end
  bool seen_action_ = false;
  bool seen_room_ = false;
  bool seen_pub_ = false;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<JoinMsg> parse_join_msg(std::string_view text) {
  json::parse_options options;
  // The handler enforces the depth limit; the parser's own must not be the
  // first to trip.
  options.max_depth = MAX_JSON_DEPTH + 8;
  json::basic_parser<JoinMsgHandler> parser(options);
  json::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || !parser.done()) return std::nullopt;
  return std::move(parser.handler().msg);
}

std::string_view trim_room_code(std::string_view room) { return trim_unicode_white_space(room); }

bool is_valid_room_code(std::string_view trimmed) {
  if (trimmed.size() != 4) return false;
  for (char c : trimmed) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<Identity> decode_identity_text(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Identity id{};
  for (std::size_t i = 0; i < 32; ++i) {
    char a = text[2 * i], b = text[2 * i + 1];
    int lo = hex_value(b);
    if (lo < 0) return std::nullopt;
    int hi = a == '+' ? 0 : hex_value(a);
    if (hi < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

}  // namespace pendra
