#include "cluster/cluster_protocol.h"

#include <algorithm>
#include <charconv>

namespace pendra {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_hex16(std::string& out, std::uint64_t v) {
  char buf[16];
  for (int i = 15; i >= 0; --i) {
    buf[i] = HEX[v & 0xf];
    v >>= 4;
  }
  out.append(buf, 16);
}

std::optional<std::uint64_t> read_hex16(std::string_view s) {
  if (s.size() != 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

std::optional<std::uint64_t> read_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void append_bulk(std::string& out, std::string_view s) {
  out.push_back('$');
  out.append(std::to_string(s.size()));
  out.append("\r\n");
  out.append(s);
  out.append("\r\n");
}

constexpr std::size_t FRAME_HEADER = 1 + NODE_ID_LENGTH + 16 + 16 + 16;

}  // namespace

std::string make_node_id(std::uint64_t random) {
  std::string out;
  append_hex16(out, random);
  return out;
}

std::string member_key(std::string_view node, std::uint64_t conn_id) {
  std::string out(node);
  out.push_back(':');
  out.append(std::to_string(conn_id));
  return out;
}

std::string_view key_node(std::string_view key) { return key.substr(0, key.find(':')); }

bool is_cluster_room(std::string_view room) {
  if (room.empty() || room.size() > MAX_CLUSTER_ROOM_LENGTH) return false;
  for (char c : room) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

std::string node_channel(std::string_view node) { return "pendra:ch:" + std::string(node); }
std::string room_key(std::string_view room) { return "pendra:room:" + std::string(room); }
std::string room_version_key(std::string_view room) { return "pendra:ver:" + std::string(room); }
std::string node_rooms_key(std::string_view node) { return "pendra:node:" + std::string(node) + ":rooms"; }
std::string room_holders_key(std::string_view room) { return "pendra:holders:" + std::string(room); }

std::string alive_key(std::string_view node) { return "pendra:alive:" + std::string(node); }

namespace {
// "F", the node, the sender, the sequence number and the version in 16 hex
// digits each, the room, a space, the frame.
void append_frame_envelope(std::string& out, std::string_view node, std::uint64_t sender, std::uint64_t sequence,
                           std::uint64_t version, std::string_view room, std::string_view frame) {
  out.push_back('F');
  out.append(node);
  append_hex16(out, sender);
  append_hex16(out, sequence);
  append_hex16(out, version);
  out.append(room);
  out.push_back(' ');
  out.append(frame);
}
}  // namespace

std::string encode_frame_envelope(std::string_view node, std::uint64_t sender, std::uint64_t sequence,
                                  std::uint64_t version, std::string_view room, std::string_view frame) {
  std::string out;
  out.reserve(FRAME_HEADER + room.size() + 1 + frame.size());
  append_frame_envelope(out, node, sender, sequence, version, room, frame);
  return out;
}

std::optional<FrameEnvelope> decode_frame_envelope(std::string_view message) {
  if (message.size() < FRAME_HEADER + 2 || message[0] != 'F') return std::nullopt;
  std::optional<std::uint64_t> sender = read_hex16(message.substr(1 + NODE_ID_LENGTH, 16));
  std::optional<std::uint64_t> sequence = read_hex16(message.substr(1 + NODE_ID_LENGTH + 16, 16));
  std::optional<std::uint64_t> version = read_hex16(message.substr(1 + NODE_ID_LENGTH + 32, 16));
  if (!sender || !sequence || !version) return std::nullopt;
  std::string_view rest = message.substr(FRAME_HEADER);
  std::size_t space = rest.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  FrameEnvelope e;
  e.node = message.substr(1, NODE_ID_LENGTH);
  e.sender = *sender;
  e.sequence = *sequence;
  e.version = *version;
  e.room = rest.substr(0, space);
  e.frame = rest.substr(space + 1);
  return e;
}

std::string format_frame_publish(std::string_view channel, std::string_view node, std::uint64_t sender,
                                 std::uint64_t sequence, std::uint64_t version, std::string_view room,
                                 std::string_view frame) {
  const std::size_t message_size = FRAME_HEADER + room.size() + 1 + frame.size();
  std::string out;
  out.reserve(64 + channel.size() + room.size() + message_size);
  out.append("*3\r\n$7\r\nPUBLISH\r\n");
  append_bulk(out, channel);
  out.push_back('$');
  out.append(std::to_string(message_size));
  out.append("\r\n");
  append_frame_envelope(out, node, sender, sequence, version, room, frame);
  out.append("\r\n");
  return out;
}

namespace {
constexpr std::size_t PIECE_HEADER = 1 + NODE_ID_LENGTH + 16 + 16 + 16 + 8 + 8;

void append_hex8(std::string& out, std::uint32_t v) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(DIGITS[(v >> shift) & 0xf]);
}
}  // namespace

std::string format_piece_publish(std::string_view channel, std::string_view node, std::uint64_t sender,
                                 std::uint64_t sequence, std::uint64_t version, std::string_view room,
                                 std::uint32_t index, std::uint32_t count, std::string_view frame) {
  std::string_view bytes = frame.substr(std::min(frame.size(), std::size_t{index} * FRAME_PIECE_BYTES),
                                        FRAME_PIECE_BYTES);
  const std::size_t message_size = PIECE_HEADER + room.size() + 1 + bytes.size();
  std::string out;
  out.reserve(64 + channel.size() + message_size);
  out.append("*3\r\n$7\r\nPUBLISH\r\n");
  append_bulk(out, channel);
  out.push_back('$');
  out.append(std::to_string(message_size));
  out.append("\r\n");
  out.push_back('P');
  out.append(node);
  append_hex16(out, sender);
  append_hex16(out, sequence);
  append_hex16(out, version);
  append_hex8(out, index);
  append_hex8(out, count);
  out.append(room);
  out.push_back(' ');
  out.append(bytes);
  out.append("\r\n");
  return out;
}

std::optional<FramePiece> decode_frame_piece(std::string_view message) {
  if (message.size() < PIECE_HEADER + 2 || message[0] != 'P') return std::nullopt;
  constexpr std::size_t at = 1 + NODE_ID_LENGTH;
  std::optional<std::uint64_t> sender = read_hex16(message.substr(at, 16));
  std::optional<std::uint64_t> sequence = read_hex16(message.substr(at + 16, 16));
  std::optional<std::uint64_t> version = read_hex16(message.substr(at + 32, 16));
  std::optional<std::uint64_t> index = read_hex16("00000000" + std::string(message.substr(at + 48, 8)));
  std::optional<std::uint64_t> count = read_hex16("00000000" + std::string(message.substr(at + 56, 8)));
  if (!sender || !sequence || !version || !index || !count || *count == 0 || *index >= *count) return std::nullopt;
  std::string_view rest = message.substr(PIECE_HEADER);
  std::size_t space = rest.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  FramePiece p;
  p.node = message.substr(1, NODE_ID_LENGTH);
  p.sender = *sender;
  p.sequence = *sequence;
  p.version = *version;
  p.index = static_cast<std::uint32_t>(*index);
  p.count = static_cast<std::uint32_t>(*count);
  p.room = rest.substr(0, space);
  p.bytes = rest.substr(space + 1);
  return p;
}

std::string format_publish(std::string_view channel, std::string_view message) {
  std::string out = "*3\r\n$7\r\nPUBLISH\r\n";
  append_bulk(out, channel);
  append_bulk(out, message);
  return out;
}

std::string encode_sequence_mark(std::string_view node, std::uint64_t sequence) {
  std::string out = "S";
  out.append(node);
  append_hex16(out, sequence);
  return out;
}

std::optional<SequenceMark> decode_sequence_mark(std::string_view message) {
  if (message.size() != 1 + NODE_ID_LENGTH + 16 || message[0] != 'S') return std::nullopt;
  std::optional<std::uint64_t> sequence = read_hex16(message.substr(1 + NODE_ID_LENGTH, 16));
  if (!sequence) return std::nullopt;
  return SequenceMark{message.substr(1, NODE_ID_LENGTH), *sequence};
}

std::string encode_membership_event(const MembershipEvent& e) {
  std::string out = "M" + e.publisher + " " + e.room + " " + std::to_string(e.version) + " " +
                    std::to_string(e.members_after);
  for (const std::string& k : e.removed) out.append(" -").append(k);
  for (const std::string& k : e.added) out.append(" +").append(k);
  return out;
}

std::optional<MembershipEvent> decode_membership_event(std::string_view message) {
  if (message.empty() || message[0] != 'M') return std::nullopt;
  message.remove_prefix(1);
  std::vector<std::string_view> fields;
  while (!message.empty()) {
    std::size_t space = message.find(' ');
    fields.push_back(message.substr(0, space));
    if (space == std::string_view::npos) break;
    message.remove_prefix(space + 1);
    if (message.empty()) return std::nullopt;  // a trailing space
  }
  if (fields.size() < 4) return std::nullopt;
  MembershipEvent e;
  if (fields[0].empty() || !is_cluster_room(fields[1])) return std::nullopt;
  e.publisher = std::string(fields[0]);
  e.room = std::string(fields[1]);
  std::optional<std::uint64_t> version = read_decimal(fields[2]);
  std::optional<std::uint64_t> after = read_decimal(fields[3]);
  if (!version || !after) return std::nullopt;
  e.version = *version;
  e.members_after = *after;
  for (std::size_t i = 4; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    if (f.size() < 2) return std::nullopt;
    if (f[0] == '+') {
      e.added.emplace_back(f.substr(1));
    } else if (f[0] == '-') {
      e.removed.emplace_back(f.substr(1));
    } else {
      return std::nullopt;
    }
  }
  return e;
}

}  // namespace pendra
