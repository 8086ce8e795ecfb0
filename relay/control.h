#pragma once
// The JSON control protocol: join, ping and announce, with the replies and
// notices the server sends.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "relay/connection_state.h"

namespace pendra {

// Serialises a JSON object compactly with its keys in ascending byte order.
std::string serialize_sorted(const boost::json::object& object);

// Serialises `object` as above and pushes it as a text message. A failed push
// (the owner has gone) is dropped silently; returns whether it was queued.
bool send_json(const OutboxSender& to, const boost::json::object& object);

// The fixed outbound texts, serialised once.
const std::shared_ptr<const std::string>& pong_json();
const std::shared_ptr<const std::string>& peer_left_json();
const std::shared_ptr<const std::string>& room_code_error_json();

// The joined reply and the peer_joined notice, made for every join: the same
// bytes as serialize_sorted of {"action","members","role"} and of
// {"action","members"}.
std::string joined_json_text(std::uint64_t members, bool first);
std::string peer_joined_json_text(std::uint64_t members);

// Pushes an already serialised JSON text.
bool send_json_text(const OutboxSender& to, std::shared_ptr<const std::string> text);

// The note that cluster-mode log lines end with: how many of the room's
// devices are on other nodes (" 其他节点 2 台").
std::string remote_suffix(std::size_t remote);

// Acts on one inbound text message of `conn`. Never suspends (it may wait for
// the registry lock) and never ends the connection: bad input is logged and
// ignored. The caller has already counted the message.
void handle_text(Connection& conn, std::string_view text);

}  // namespace pendra
