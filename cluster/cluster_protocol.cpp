/*
 * Builds and parses the text messages that nodes exchange over Redis publish/subscribe, and the
 * key and channel names they agree on. A message's first byte gives its kind: F for a batch of
 * whole frames, P for one piece of a frame, S for a sequence mark, M for a membership change. The
 * first three use fixed-width hex fields, read back by offset; M uses fields separated by spaces.
 * Decoders answer nullopt to a malformed message. The batch writer keeps state between calls and
 * needs the order start, add, finish, while the other functions keep none.
 */
#include "cluster/cluster_protocol.h"

#include <algorithm>
#include <charconv>

namespace pendra {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// Fills the buffer from the last digit back, so the result is zero-padded to a fixed width: 255
// becomes 00000000000000ff. Decoders rely on that width to find the next field.
void append_hex16(std::string& out, std::uint64_t v) {
  char buf[16];
  for (int i = 15; i >= 0; --i) {
    buf[i] = HEX[v & 0xf];
    v >>= 4;
  }
  out.append(buf, 16);
}

// Exactly `digits` lowercase hex digits.
std::optional<std::uint64_t> read_hex(std::string_view s, std::size_t digits) {
  if (s.size() != digits) return std::nullopt;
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
    // Each digit shifts the earlier ones up by four bits: "1f" gives 1, then 16 + 15 = 31. Sixteen
    // digits fill the 64 bits exactly, so the callers' widths of 8 and 16 cannot overflow.
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

std::optional<std::uint64_t> read_hex16(std::string_view s) { return read_hex(s, 16); }

std::optional<std::uint64_t> read_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses a number too large for 64 bits as well as trailing characters, so "12x" is not read as
  // 12. For an unsigned type from_chars takes no sign or leading space either.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Writes one Redis bulk string: "room" becomes $4, CRLF, room, CRLF. The byte count goes first, so
// the content may itself hold line breaks or binary data.
void append_bulk(std::string& out, std::string_view s) {
  out.push_back('$');
  out.append(std::to_string(s.size()));
  out.append("\r\n");
  out.append(s);
  out.append("\r\n");
}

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

// Node ids are hex and hold no colon, so the first colon ends the node part. A key without one is
// returned whole.
std::string_view key_node(std::string_view key) { return key.substr(0, key.find(':')); }

bool is_cluster_room(std::string_view room) {
  if (room.empty() || room.size() > MAX_CLUSTER_ROOM_LENGTH) return false;
  for (char c : room) {
    // Refusing the space matters most: the messages end a room name at the first space. Bytes
    // above 127 fail on either kind of char, being negative when it is signed and above '~' when
    // it is not.
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// Every node must derive identical names, so a changed prefix cuts it off from nodes still using
// the old one. The distinct prefixes keep a room's name from colliding with a node's keys.
std::string node_channel(std::string_view node) { return "pendra:ch:" + std::string(node); }
std::string room_key(std::string_view room) { return "pendra:room:" + std::string(room); }
std::string room_version_key(std::string_view room) { return "pendra:ver:" + std::string(room); }
std::string node_rooms_key(std::string_view node) { return "pendra:node:" + std::string(node) + ":rooms"; }
std::string room_holders_key(std::string_view room) { return "pendra:holders:" + std::string(room); }

std::string alive_key(std::string_view node) { return "pendra:alive:" + std::string(node); }

namespace {

constexpr std::size_t BATCH_HEADER = 1 + NODE_ID_LENGTH + 16;
// Sender, version and frame length in hex, 40 characters in all; the room, a space and the frame
// follow.
constexpr std::size_t RECORD_HEADER = 16 + 16 + 8;

void append_hex8(std::string& out, std::uint32_t v) {
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(HEX[(v >> shift) & 0xf]);
}

std::optional<std::uint64_t> read_hex8(std::string_view s) { return read_hex(s, 8); }

void append_record(std::string& out, std::uint64_t sender, std::uint64_t version, std::string_view room,
                   std::string_view frame) {
  append_hex16(out, sender);
  append_hex16(out, version);
  append_hex8(out, static_cast<std::uint32_t>(frame.size()));
  out.append(room);
  out.push_back(' ');
  out.append(frame);
}

}  // namespace

std::optional<FrameBatch> decode_frame_batch(std::string_view message) {
  if (message.size() < BATCH_HEADER || message[0] != 'F') return std::nullopt;
  std::optional<std::uint64_t> first = read_hex16(message.substr(1 + NODE_ID_LENGTH, 16));
  if (!first) return std::nullopt;
  FrameBatch batch;
  batch.node = message.substr(1, NODE_ID_LENGTH);
  batch.first_sequence = *first;
  std::string_view rest = message.substr(BATCH_HEADER);
  while (!rest.empty()) {
    // The two extra characters are the shortest possible room and its space; an empty frame is
    // allowed. One bad record discards the whole batch, including records already read.
    if (rest.size() < RECORD_HEADER + 2) return std::nullopt;
    std::optional<std::uint64_t> sender = read_hex16(rest.substr(0, 16));
    std::optional<std::uint64_t> version = read_hex16(rest.substr(16, 16));
    std::optional<std::uint64_t> length = read_hex8(rest.substr(32, 8));
    if (!sender || !version || !length) return std::nullopt;
    rest.remove_prefix(RECORD_HEADER);
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos || space == 0 || space > MAX_CLUSTER_ROOM_LENGTH) return std::nullopt;
    // The space was found inside rest, so this subtraction cannot wrap. The frame is cut by its
    // length, not by a separator, and may therefore contain spaces or text that looks like a
    // record.
    if (rest.size() - space - 1 < *length) return std::nullopt;
    batch.frames.push_back(FrameRecord{*sender, *version, rest.substr(0, space), rest.substr(space + 1, *length)});
    rest.remove_prefix(space + 1 + *length);
  }
  if (batch.frames.empty()) return std::nullopt;
  return batch;
}

void FrameBatchWriter::start(std::string_view channel) {
  // The header is written last, when the message's length is known, into
  // room kept for it at the front ("*3", "PUBLISH", the channel, the
  // message's length of up to 20 digits, and the message's own header): the
  // frames are then copied once, where they stay.
  channel_.assign(channel);
  head_room_ = 17 + 1 + 20 + 2 + channel.size() + 2 + 1 + 20 + 2 + BATCH_HEADER;
  buf_.assign(head_room_, '\0');
  frames_ = 0;
}

void FrameBatchWriter::add(std::uint64_t sender, std::uint64_t version, std::string_view room,
                           std::string_view frame) {
  append_record(buf_, sender, version, room, frame);
  ++frames_;
}

// Call once after the last add: the message length is taken before the closing CRLF is appended.
// The returned view points into the writer's buffer, so send or copy it before the next start, add
// or trim.
std::string_view FrameBatchWriter::finish(std::string_view node, std::uint64_t first_sequence) {
  std::string head = "*3\r\n$7\r\nPUBLISH\r\n";
  append_bulk(head, channel_);
  head.push_back('$');
  head.append(std::to_string(BATCH_HEADER + bytes()));
  head.append("\r\n");
  head.push_back('F');
  head.append(node);
  append_hex16(head, first_sequence);
  // The header is right-aligned against the first record, and length digits not needed leave
  // unused bytes in front. With a 26-byte channel and a 500-byte message, 18 + 17 digits are
  // spare, so the command starts at offset 35. The node must be NODE_ID_LENGTH long for the header
  // to fit.
  const std::size_t at = head_room_ - head.size();
  buf_.replace(at, head.size(), head);
  buf_.append("\r\n");
  return std::string_view(buf_).substr(at);
}

void FrameBatchWriter::trim(std::size_t keep) {
  // Swapping with an empty string releases the memory, which clear() would keep. The room kept for
  // the header goes too, so start must come before the next add.
  if (buf_.capacity() > keep) std::string().swap(buf_);
}

namespace {
constexpr std::size_t PIECE_HEADER = 1 + NODE_ID_LENGTH + 16 + 16 + 16 + 8 + 8;
}  // namespace

std::string format_piece_publish(std::string_view channel, std::string_view node, std::uint64_t sender,
                                 std::uint64_t sequence, std::uint64_t version, std::string_view room,
                                 std::uint32_t index, std::uint32_t count, std::string_view frame) {
  // Piece n begins at n times FRAME_PIECE_BYTES, and the last may be shorter. The min keeps substr
  // from throwing when index lies past the end; the piece is then empty.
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
  std::optional<std::uint64_t> index = read_hex8(message.substr(at + 48, 8));
  std::optional<std::uint64_t> count = read_hex8(message.substr(at + 56, 8));
  // Refuses an index outside the count, so of 3 pieces only 0, 1 and 2 pass.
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
  // The mark has no variable part, so its size must match exactly.
  if (message.size() != 1 + NODE_ID_LENGTH + 16 || message[0] != 'S') return std::nullopt;
  std::optional<std::uint64_t> sequence = read_hex16(message.substr(1 + NODE_ID_LENGTH, 16));
  if (!sequence) return std::nullopt;
  return SequenceMark{message.substr(1, NODE_ID_LENGTH), *sequence};
}

// For example "Mn1 lobby 7 2 -n1:4 +n2:9": publisher n1, room lobby, version 7, two members
// afterwards, one key removed and one added. The sign tells the lists apart when decoding.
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
    // Without this check the loop would end normally and a trailing space would go unnoticed. A
    // doubled space yields an empty field, which the later checks refuse.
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
    // A sign alone names no member, so at least one character must follow it.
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
