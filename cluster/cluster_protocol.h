#pragma once
// What the nodes say to each other through the shared store: node ids, member
// keys, channel names and the two kinds of message on a node's channel. All
// pure; the Lua scripts (lua_scripts.cpp) write membership events in exactly
// the form read here.
//
// Every node subscribes to one channel of its own, "pendra:ch:<node>". A
// membership script publishes its event to each node that holds members of
// the room after the change (except the node that made it, but for a join),
// and a node sends a relay frame to each other node holding members of the
// room. So a node
// hears about a room exactly while the store counts it as a holder: from its
// first member's join script on, atomically with the snapshot that script
// returns, until its last member's leave. (One channel per room would need a
// subscription per room, and the subscription could only be trusted once
// confirmed, before the join; and each node would hear its own frames back.)
//
// Messages:
//   frames:     "F" <node:16> <first sequence:16 hex>, then per frame
//               <sender conn_id:16 hex> <version:16 hex> <length:8 hex>
//               <room> " " <frame bytes>
//   (and a large frame's pieces "P", the mark "S" of the last frame sent,
//   and the link's own probes "H" and acknowledgements "A"; see below and
//   link_core.h)
//   membership: "M" <publisher node:16> " " <room> " " <version> " "
//               <members after> (" +" <key> | " -" <key>)*
// A member key is "<node>:<conn_id in decimal>". Room codes used across nodes
// are printable ASCII without spaces (see is_cluster_room).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pendra {

inline constexpr std::size_t NODE_ID_LENGTH = 16;
inline constexpr std::size_t MAX_CLUSTER_ROOM_LENGTH = 64;

// 16 lowercase hex digits of `random`.
std::string make_node_id(std::uint64_t random);

// "<node>:<conn_id>".
std::string member_key(std::string_view node, std::uint64_t conn_id);

// The node part of a member key (before the first ':'); the whole key when it
// has no ':'.
std::string_view key_node(std::string_view key);

// Whether `room` can be shared: 1 to 64 printable ASCII characters other than
// space. (The relay's room codes are four digits.)
bool is_cluster_room(std::string_view room);

// The node's channel, "pendra:ch:<node>".
std::string node_channel(std::string_view node);

// Store keys, shared with the scripts.
std::string room_key(std::string_view room);           // "pendra:room:<room>": member key -> node
std::string room_version_key(std::string_view room);   // "pendra:ver:<room>": counter
std::string room_holders_key(std::string_view room);   // "pendra:holders:<room>": node -> its members there
std::string node_rooms_key(std::string_view node);     // "pendra:node:<node>:rooms": set of rooms
std::string alive_key(std::string_view node);          // "pendra:alive:<node>": heartbeat, with a TTL
inline constexpr std::string_view NODES_KEY = "pendra:nodes";  // set of registered nodes

// Relay frames as another node receives them: one or more frames for that
// node in one message (the frames the link had queued when it wrote, so a
// burst costs one PUBLISH and one message per receiving node instead of one
// per frame, and a lone frame is not kept waiting for company):
//   "F" <node:16> <first sequence:16 hex>, then for each frame
//   <sender conn_id:16 hex> <version:16 hex> <length:8 hex> <room> " "
//   <frame bytes: length of them>
//
// Sequence numbers count the frames one node sends to one other node: 1, 2,
// 3, ... for each receiving node; the frames of a message are numbered from
// its first sequence on, in the order they stand (and every piece of a large
// frame carries its frame's number). Redis counts a subscriber whose
// connection has silently stopped as a receiver, and drops what waits for it
// when the connection is replaced, so neither side would otherwise know that
// frames were lost; the receiver sees the gap in the numbers and logs it.
//
// The version is the room's version (the count of its changes on Redis)
// that the sending node had reached when its device sent the frame, or
// FRAME_VERSION_UNKNOWN. A device whose join Redis ran later was not
// answered yet when the frame was sent (its answer waits until every node
// holding members has applied the join), so the frame comes before that
// join in the room's order, whenever Redis runs the publish.
inline constexpr std::uint64_t FRAME_VERSION_UNKNOWN = UINT64_MAX;

struct FrameRecord {
  std::uint64_t sender = 0;
  std::uint64_t version = 0;
  std::string_view room;
  std::string_view frame;
};

// A message of frames, read. Views into the message.
struct FrameBatch {
  std::string_view node;  // the sending node
  std::uint64_t first_sequence = 0;
  std::vector<FrameRecord> frames;  // at least one
};
// Reads a message of frames; nullopt when `message` is not a well-formed one
// (then none of its frames is taken).
std::optional<FrameBatch> decode_frame_batch(std::string_view message);

// Builds the PUBLISH command of one message of frames, in the store's wire
// protocol, in one buffer: each frame's bytes are copied once on their way
// to the connection's output buffer. The buffer is kept from one message to
// the next, so a steady stream allocates nothing.
class FrameBatchWriter {
 public:
  // Starts a message to `channel`, forgetting any earlier one.
  void start(std::string_view channel);
  void add(std::uint64_t sender, std::uint64_t version, std::string_view room, std::string_view frame);
  std::size_t frames() const { return frames_; }
  // The message's bytes so far (its frames).
  std::size_t bytes() const { return buf_.size() - head_room_; }
  // Ends the message and returns the whole command, its header naming
  // `node` and `first_sequence`. Valid until the next start(); add() must
  // not follow before it.
  std::string_view finish(std::string_view node, std::uint64_t first_sequence);
  // Lets go of a buffer grown past `keep` bytes.
  void trim(std::size_t keep);

 private:
  std::string buf_;
  std::string channel_;
  std::size_t head_room_ = 0;  // bytes kept at the front for the header
  std::size_t frames_ = 0;
};

// Frames longer than this cross in pieces of this size (the last one
// shorter): Redis then never holds more than a piece or so for a subscriber
// at a time, well within its default limit on what waits for a subscriber
// (client-output-buffer-limit pubsub 32mb 8mb 60), whatever the frame's size.
inline constexpr std::size_t FRAME_PIECE_BYTES = 1u << 20;

// One piece of a frame that crosses in pieces:
//   "P" <node:16> <sender:16 hex> <sequence:16 hex> <version:16 hex>
//   <index:8 hex> <count:8 hex> <room> " " <bytes>
// A node sends the pieces of one frame to a node one after the other, in
// order, and nothing else of its frames in between (sequence and version
// as in a message of frames); the receiver joins them
// and takes the frame when the last one is in.
struct FramePiece {
  std::string_view node;
  std::uint64_t sender = 0;
  std::uint64_t sequence = 0;  // the frame's
  std::uint64_t version = 0;
  std::uint32_t index = 0;
  std::uint32_t count = 0;
  std::string_view room;
  std::string_view bytes;
};
// The number of pieces a frame of `size` bytes crosses in (1 when it
// crosses whole).
inline std::size_t piece_count(std::size_t size) {
  return size <= FRAME_PIECE_BYTES ? 1 : (size + FRAME_PIECE_BYTES - 1) / FRAME_PIECE_BYTES;
}
// The whole PUBLISH command, in the store's wire protocol, of piece `index`
// of `count` of `frame`.
std::string format_piece_publish(std::string_view channel, std::string_view node, std::uint64_t sender,
                                 std::uint64_t sequence, std::uint64_t version, std::string_view room,
                                 std::uint32_t index, std::uint32_t count, std::string_view frame);
// Reads a piece; nullopt when `message` is not a well-formed one.
std::optional<FramePiece> decode_frame_piece(std::string_view message);

// The last frame a node has sent to the receiving node (see FrameSequence):
//   "S" <node:16> <sequence:16 hex>
struct SequenceMark {
  std::string_view node;
  std::uint64_t sequence = 0;
};
std::string encode_sequence_mark(std::string_view node, std::uint64_t sequence);

// The whole PUBLISH command of `message` to `channel`, in the store's wire
// protocol.
std::string format_publish(std::string_view channel, std::string_view message);
std::optional<SequenceMark> decode_sequence_mark(std::string_view message);

// A change of a room's membership, as a script published it.
struct MembershipEvent {
  std::string publisher;        // the node that ran the script
  std::string room;
  std::uint64_t version = 0;    // the room's counter after the change
  std::uint64_t members_after = 0;  // members on every node after the change
  std::vector<std::string> added;
  std::vector<std::string> removed;

  friend bool operator==(const MembershipEvent&, const MembershipEvent&) = default;
};

std::string encode_membership_event(const MembershipEvent& event);
// Reads a membership event; nullopt when `message` is not a well-formed one.
std::optional<MembershipEvent> decode_membership_event(std::string_view message);

}  // namespace pendra
