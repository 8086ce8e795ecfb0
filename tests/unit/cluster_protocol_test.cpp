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

TEST(FrameEnvelope, RoundTripsAnyBytes) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  const std::vector<std::string> frames = {
      "x", "\x02hello", std::string(1, '\0'), std::string(5, '\0') + "\r\n \r\n", binary,
      std::string(1 << 20, '\0') + "end",
      "",  // never sent by the relay, still read back
  };
  for (const std::string& frame : frames) {
    for (std::uint64_t sender : {std::uint64_t{0}, std::uint64_t{7}, UINT64_MAX}) {
      const std::uint64_t sequence = sender ^ 0x5a5a;
      const std::uint64_t version = sender == 7 ? FRAME_VERSION_UNKNOWN : sender + 3;
      std::string message = encode_frame_envelope(NODE, sender, sequence, version, "4821", frame);
      std::optional<FrameEnvelope> e = decode_frame_envelope(message);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->node, NODE);
      EXPECT_EQ(e->sender, sender);
      EXPECT_EQ(e->sequence, sequence);
      EXPECT_EQ(e->version, version);
      EXPECT_EQ(e->room, "4821");
      EXPECT_EQ(e->frame.size(), frame.size());
      EXPECT_TRUE(e->frame == frame);
    }
  }
}

TEST(FrameEnvelope, RefusesWhatIsNotOne) {
  const std::string good = encode_frame_envelope(NODE, 5, 1, 9, "4821", "data");
  const std::string one = "0000000000000001";
  const std::string five = "0000000000000005";
  const std::vector<std::string> bad = {
      "",
      "F",
      "M" + good.substr(1),                                           // another kind
      good.substr(0, 65),                                             // header only
      "F" + NODE + "000000000000000g" + one + one + "4821 data",      // sender not hex
      "F" + NODE + "000000000000000A" + one + one + "4821 data",      // upper case
      "F" + NODE + five + "4821 data",                                // no sequence number
      "F" + NODE + five + one + "4821 data",                          // no version
      "F" + NODE + five + one + "00000000000000x9" + "4821 data",     // version not hex
      "F" + NODE + five + one + one + "4821",                         // no space after the room
      "F" + NODE + five + one + one + " data",                        // empty room
  };
  for (const std::string& message : bad) {
    EXPECT_FALSE(decode_frame_envelope(message).has_value()) << message;
  }
}

TEST(FrameEnvelope, PublishCommandIsTheWireFormOfTheEnvelope) {
  const std::string frame = "\x03"s + std::string(32, '\0') + "\r\n$3\r\nabc";
  const std::string channel = node_channel("fedcba9876543210");
  const std::string message = encode_frame_envelope(NODE, 99, 12, 40, "4821", frame);
  const std::string expected = "*3\r\n$7\r\nPUBLISH\r\n$" + std::to_string(channel.size()) + "\r\n" + channel +
                               "\r\n$" + std::to_string(message.size()) + "\r\n" + message + "\r\n";
  EXPECT_EQ(format_frame_publish(channel, NODE, 99, 12, 40, "4821", frame), expected);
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

  FrameSequence b;
  struct Step {
    const char* from;
    std::uint64_t sequence;
    std::uint64_t missing;
  };
  const std::vector<Step> steps = {
      {"n1", 1, 0}, {"n1", 2, 0},
      {"n1", 6, 3},  // 3, 4 and 5 never came
      {"n1", 7, 0},
      {"n1", 7, 0},  // never delivered twice; counts nothing if it were
      {"n3", 4, 3},  // the first heard of a node: 1 to 3 were lost
      {"n1", 8, 0},
  };
  for (const Step& s : steps) EXPECT_EQ(b.arrived(s.from, s.sequence), s.missing) << s.from << " " << s.sequence;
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
