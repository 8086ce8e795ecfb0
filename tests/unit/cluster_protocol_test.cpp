#include "cluster/cluster_protocol.h"
#include "cluster/frame_sequence.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace pendra;
using namespace std::string_literals;

const std::string NODE = "0123456789abcdef";

TEST(ClusterIds, NodeIdsAndMemberKeys) {
  EXPECT_EQ(make_node_id(0), "0000000000000000");
  EXPECT_EQ(make_node_id(0xfedcba9876543210ull), "fedcba9876543210");
  EXPECT_EQ(make_node_id(1).size(), NODE_ID_LENGTH);
  EXPECT_EQ(member_key(NODE, 42), NODE + ":42");
  EXPECT_EQ(member_key(NODE, UINT64_MAX), NODE + ":18446744073709551615");
  EXPECT_EQ(key_node(NODE + ":42"), NODE);
  EXPECT_EQ(key_node("nocolon"), "nocolon");
  EXPECT_EQ(node_channel(NODE), "pendra:ch:" + NODE);
  EXPECT_EQ(room_key("4821"), "pendra:room:4821");
  EXPECT_EQ(room_version_key("4821"), "pendra:ver:4821");
  EXPECT_EQ(room_holders_key("4821"), "pendra:holders:4821");
  EXPECT_EQ(node_rooms_key(NODE), "pendra:node:" + NODE + ":rooms");
  EXPECT_EQ(alive_key(NODE), "pendra:alive:" + NODE);
}

TEST(ClusterIds, SharedRoomCodes) {
  for (const std::string& room : std::vector<std::string>{"0000", "4821", "a", std::string(64, 'x'), "~!{}"}) {
    EXPECT_TRUE(is_cluster_room(room)) << room;
  }
  for (const std::string& room :
       std::vector<std::string>{"", "48 21", "4821\n", std::string(65, 'x'), "48\x7f", "48\0"s, "房间"}) {
    EXPECT_FALSE(is_cluster_room(room)) << room;
  }
}

// The message bytes of a command built by FrameBatchWriter: its last bulk
// string, checked to be the whole wire form of a PUBLISH to `channel`.
std::string message_of(std::string_view command, const std::string& channel) {
  const std::string head = "*3\r\n$7\r\nPUBLISH\r\n$" + std::to_string(channel.size()) + "\r\n" + channel + "\r\n$";
  EXPECT_TRUE(command.starts_with(head));
  const std::size_t length_end = command.find("\r\n", head.size());
  const std::size_t length = std::stoul(std::string(command.substr(head.size(), length_end - head.size())));
  EXPECT_EQ(command.size(), length_end + 2 + length + 2);
  EXPECT_TRUE(command.ends_with("\r\n"));
  return std::string(command.substr(length_end + 2, length));
}

// The message of one frame, as the link writes it.
std::string one_frame_message(std::uint64_t sequence, std::uint64_t sender, std::uint64_t version,
                              std::string_view room, std::string_view frame) {
  const std::string channel = node_channel("fedcba9876543210");
  FrameBatchWriter writer;
  writer.start(channel);
  writer.add(sender, version, room, frame);
  return message_of(writer.finish(NODE, sequence), channel);
}

TEST(FrameBatch, RoundTripsAnyBytesInOrder) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  struct Frame {
    std::uint64_t sender;
    std::uint64_t version;
    std::string room;
    std::string bytes;
  };
  const std::vector<Frame> frames = {
      {0, 3, "4821", "x"},
      {7, FRAME_VERSION_UNKNOWN, "4821", "\x02hello"},
      {UINT64_MAX, 0, std::string(64, '~'), std::string(1, '\0')},
      {9, 12, "0001", std::string(5, '\0') + "\r\n \r\n$3\r\nabc"},  // spaces and the wire protocol's bytes
      {9, 12, "0001", binary},
      {1, 1, "4821", std::string(FRAME_PIECE_BYTES, '\0') + ""},
      {2, 2, "4821", ""},  // never sent by the relay, still read back
  };
  const std::string channel = node_channel("fedcba9876543210");
  FrameBatchWriter writer;
  // Twice, so the second message is built in the buffer the first left.
  for (int round = 0; round < 2; ++round) {
    writer.start(channel);
    for (const Frame& f : frames) writer.add(f.sender, f.version, f.room, f.bytes);
    EXPECT_EQ(writer.frames(), frames.size());
    const std::uint64_t first = round == 0 ? 1 : 0x123456789abcdefull;
    const std::string message = message_of(writer.finish(NODE, first), channel);
    std::optional<FrameBatch> batch = decode_frame_batch(message);
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->node, NODE);
    EXPECT_EQ(batch->first_sequence, first);
    ASSERT_EQ(batch->frames.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(batch->frames[i].sender, frames[i].sender) << i;
      EXPECT_EQ(batch->frames[i].version, frames[i].version) << i;
      EXPECT_EQ(batch->frames[i].room, frames[i].room) << i;
      EXPECT_TRUE(batch->frames[i].frame == frames[i].bytes) << i;
    }
  }
  EXPECT_EQ(one_frame_message(5, 7, 8, "4821", "ab"),
            "F" + NODE + "0000000000000005" + "0000000000000007" + "0000000000000008" + "00000002" + "4821 ab");
}

TEST(FrameBatch, RefusesWhatIsNotOneWhole) {
  const std::string good = one_frame_message(1, 5, 9, "4821", "data");
  ASSERT_TRUE(decode_frame_batch(good));
  ASSERT_TRUE(decode_frame_batch(good + good.substr(33)));  // two frames
  const std::string head = "F" + NODE + "0000000000000001";
  const std::string ids = "0000000000000005" "0000000000000009";  // sender, version
  const std::vector<std::string> bad = {
      "",
      "F",
      "M" + good.substr(1),                                   // another kind
      head,                                                   // no frame
      "F" + NODE + "000000000000000g" + ids + "00000004" + "4821 data",  // sequence not hex
      head + "000000000000000A" + "0000000000000009" + "00000004" + "4821 data",  // upper case
      head + ids + "0000004" + "4821 data",                   // short length
      head + ids + "00000005" + "4821 data",                  // length past the end
      head + ids + "00000003" + "4821 data",                  // bytes after the frame that are no frame
      head + ids + "00000004" + "4821data",                   // no space after the room
      head + ids + "00000004" + " data",                      // empty room
      head + ids + "00000004" + std::string(65, 'x') + " data",  // room too long
      good + good.substr(33, 20),                             // a second frame cut short
  };
  for (const std::string& message : bad) {
    EXPECT_FALSE(decode_frame_batch(message).has_value()) << message;
  }
}

// A large frame crosses in pieces: each piece command carries its slice,
// and the slices read back join into the frame.
TEST(FramePieces, SlicesReadBackIntoTheFrame) {
  const std::string node(16, 'a');
  std::string frame(2 * FRAME_PIECE_BYTES + 17, '\0');
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 7);
  const std::size_t count = piece_count(frame.size());
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(piece_count(FRAME_PIECE_BYTES), 1u);
  EXPECT_EQ(piece_count(FRAME_PIECE_BYTES + 1), 2u);
  std::string joined;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string command = format_piece_publish("pendra:ch:x", node, 0xabcdef, 42, 77, "4821", i, 3, frame);
    // The message is the last bulk string of the command.
    const std::string head = "*3\r\n$7\r\nPUBLISH\r\n$11\r\npendra:ch:x\r\n$";
    ASSERT_TRUE(command.starts_with(head));
    std::size_t header_end = command.find("\r\n", head.size()) + 2;
    std::string message = command.substr(header_end, command.size() - header_end - 2);
    std::optional<FramePiece> p = decode_frame_piece(message);
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(p->node, node);
    EXPECT_EQ(p->sender, 0xabcdefu);
    EXPECT_EQ(p->sequence, 42u);
    EXPECT_EQ(p->version, 77u);
    EXPECT_EQ(p->index, i);
    EXPECT_EQ(p->count, 3u);
    EXPECT_EQ(p->room, "4821");
    joined.append(p->bytes);
  }
  EXPECT_TRUE(joined == frame);
  const std::string ids = "0000000000000001" "0000000000000002" "0000000000000003";  // sender, sequence, version
  EXPECT_TRUE(decode_frame_piece("P" + node + ids + "0000000200000003" + "4821 x"));
  EXPECT_FALSE(decode_frame_piece("P" + node + ids + "0000000300000003" + "4821 x"));  // index past count
  // No version.
  EXPECT_FALSE(decode_frame_piece("P" + node + "0000000000000001" + "0000000000000002" + "0000000200000003" + "4821 x"));
  EXPECT_FALSE(decode_frame_piece("F" + node + ids + "0000000000000003" + "4821 x"));
}

// Each receiving node gets its own numbers; a gap in what arrives from a
// node is what it lost, counted once.
TEST(FrameSequence, NumbersEachReceiverAndCountsGapsOnce) {
  FrameSequence a;
  EXPECT_EQ(a.next_for("n2"), 1u);
  EXPECT_EQ(a.next_for("n2"), 2u);
  EXPECT_EQ(a.next_for("n3"), 1u);
  EXPECT_EQ(a.next_for("n2", 5), 3u);  // a message of five: 3 to 7
  EXPECT_EQ(a.next_for("n2"), 8u);

  FrameSequence b;
  struct Step {
    const char* from;
    std::uint64_t sequence;
    std::uint64_t count;  // frames in the message
    std::uint64_t missing;
  };
  const std::vector<Step> steps = {
      {"n1", 1, 1, 0}, {"n1", 2, 1, 0},
      {"n1", 6, 1, 3},  // 3, 4 and 5 never came
      {"n1", 7, 1, 0},
      {"n1", 7, 1, 0},  // never delivered twice; counts nothing if it were
      {"n3", 4, 1, 3},  // the first heard of a node: 1 to 3 were lost
      {"n1", 8, 4, 0},  // 8 to 11 in one message
      {"n1", 12, 1, 0},
      {"n1", 15, 2, 2},  // 13 and 14 never came
      {"n1", 17, 1, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(b.arrived(s.from, s.sequence, s.count), s.missing) << s.from << " " << s.sequence;
  }
  b.forget("n1");
  EXPECT_EQ(b.arrived("n1", 1), 0u);
}

// The marks: what a sender has handed over, published once per change, and
// on the receiver the frames up to a mark that never came.
TEST(FrameSequence, MarksCountWhatNeverCameAfterTheLastFrame) {
  FrameSequence sender;
  EXPECT_TRUE(sender.take_marks().empty());
  const std::uint64_t first = sender.next_for("n2");
  const std::uint64_t second = sender.next_for("n2");
  sender.handed("n2", first);
  // The second frame is numbered but not yet with the connection: the mark
  // must not claim it.
  using Marks = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(sender.take_marks(), (Marks{{"n2", first}}));
  sender.handed("n2", second);
  // A mark is published again for a while after it last moved, in case the
  // receiver's connection was replaced meanwhile, then no more.
  for (int i = 0; i < FrameSequence::MARK_REPEATS; ++i) EXPECT_EQ(sender.take_marks(), (Marks{{"n2", second}})) << i;
  EXPECT_TRUE(sender.take_marks().empty());

  FrameSequence receiver;
  EXPECT_EQ(receiver.arrived("n1", 1), 0u);
  EXPECT_EQ(receiver.marked("n1", 4), 3u);  // 2, 3 and 4 were lost
  EXPECT_EQ(receiver.marked("n1", 4), 0u);  // counted once
  EXPECT_EQ(receiver.arrived("n1", 5), 0u);
  EXPECT_EQ(receiver.marked("n1", 5), 0u);

  const std::string node(16, 'c');
  const std::string text = encode_sequence_mark(node, 0x1234);
  std::optional<SequenceMark> m = decode_sequence_mark(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->node, node);
  EXPECT_EQ(m->sequence, 0x1234u);
  EXPECT_FALSE(decode_sequence_mark("S" + node + "000000000000123"));
  EXPECT_FALSE(decode_sequence_mark("F" + node + "0000000000001234"));
}

TEST(MembershipEventText, ReadsWhatTheScriptsWrite) {
  struct Case {
    std::string text;
    MembershipEvent event;
  };
  const std::string a = "aaaaaaaaaaaaaaaa";
  const std::vector<Case> cases = {
      {"M" + a + " 4821 7 3 +" + a + ":12", {a, "4821", 7, 3, {a + ":12"}, {}}},
      {"M" + a + " 4821 8 2 -" + a + ":12", {a, "4821", 8, 2, {}, {a + ":12"}}},
      {"M" + a + " 0001 1 0 -" + NODE + ":1 -" + NODE + ":2", {a, "0001", 1, 0, {}, {NODE + ":1", NODE + ":2"}}},
      {"M" + a + " 4821 9 4 -" + a + ":1 +" + a + ":5 +" + a + ":6",
       {a, "4821", 9, 4, {a + ":5", a + ":6"}, {a + ":1"}}},
      {"M" + a + " 4821 18446744073709551615 0", {a, "4821", UINT64_MAX, 0, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<MembershipEvent> e = decode_membership_event(c.text);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, c.event);
  }
  // Encoding writes removals first, as the scripts do.
  EXPECT_EQ(encode_membership_event(cases[3].event), cases[3].text);
}

TEST(MembershipEventText, RefusesMalformedEvents) {
  const std::string a = "aaaaaaaaaaaaaaaa";
  const std::vector<std::string> bad = {
      "",
      "M",
      "M" + a,
      "M" + a + " 4821 7",
      "F" + a + " 4821 7 3",
      "M" + a + " 4821 x 3",
      "M" + a + " 4821 7 -3",
      "M" + a + " 4821 7 3 *key",
      "M" + a + " 4821 7 3 +",
      "M" + a + " 4821 7 3  +key",
      "M" + a + " 4821 7 3 +key ",
      "M" + a + " 4821 99999999999999999999 3",
  };
  for (const std::string& text : bad) {
    EXPECT_FALSE(decode_membership_event(text).has_value()) << text;
  }
}

}  // namespace
