#pragma once
// Reading the control messages devices send: the strict JoinMsg reader, the
// room code check and the identity-text decoding. Pure functions, no I/O.

#include <optional>
#include <string>
#include <string_view>

#include "relay/identity.h"

namespace pendra {

// The one inbound record. Missing `room` or `pub` are empty texts.
struct JoinMsg {
  std::string action;
  std::string room;
  std::string pub;
};

// Nesting allowed in a control message; the outermost value is level 1.
inline constexpr std::size_t MAX_JSON_DEPTH = 127;

// Reads a text message as a JoinMsg, or nothing on a format error. Accepted:
// - one JSON value with only JSON white space around it;
// - an object whose "action", "room" and "pub" keys appear at most once and
//   hold strings ("action" required); other keys are ignored whatever their
//   well-formed value, and may repeat;
// - or an array of one to three strings: action, room, pub;
// - at most MAX_JSON_DEPTH levels of nesting anywhere;
// - escapes decoded in keys and strings.
std::optional<JoinMsg> parse_join_msg(std::string_view text);

// The room code of a join: Unicode white space trimmed at both ends.
std::string_view trim_room_code(std::string_view room);
// A valid room code is exactly four ASCII digits.
bool is_valid_room_code(std::string_view trimmed);

// Decodes a 64-byte identity text, pair by pair: two hex digits (either
// case) or "+" and one hex digit. Nothing for any other text.
std::optional<Identity> decode_identity_text(std::string_view text);

}  // namespace pendra
