#include "base/ws_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace pendra {
namespace {

constexpr std::uint8_t FIN = 0x80;
constexpr std::uint8_t KEY[4] = {0x37, 0xFA, 0x21, 0x3D};

// A client frame: masked with KEY unless `masked` is false; `len_bytes`
// forces a longer length encoding (2 or 8) than the payload needs.
std::string frame(std::uint8_t first, std::string_view payload, bool masked = true, int len_bytes = 0) {
  std::string out;
  out.push_back(static_cast<char>(first));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  std::uint64_t n = payload.size();
  if (len_bytes == 0) len_bytes = n < 126 ? 0 : n <= 0xFFFF ? 2 : 8;
  if (len_bytes == 0) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (len_bytes == 2) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  if (!masked) return out + std::string(payload);
  out.append(reinterpret_cast<const char*>(KEY), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ KEY[i % 4]));
  return out;
}

// A bare header announcing `n` payload bytes (masked), for limit tests.
std::string header_only(std::uint8_t first, std::uint64_t n) {
  std::string out = frame(first, "", true, 8);
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>(n >> (8 * (7 - i)));
  return out;
}

struct Seen {
  WsEvent::Kind kind;
  std::uint16_t code;
  std::string payload;
  bool operator==(const Seen&) const = default;
};

// Feeds `bytes` in pieces of `piece` bytes and records every event.
std::vector<Seen> read_all(WsReader& reader, const std::string& bytes, std::size_t piece = 1u << 30) {
  std::vector<Seen> seen;
  std::size_t pos = 0;
  while (pos < bytes.size() && !reader.done()) {
    std::size_t n = std::min(piece, bytes.size() - pos);
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + pos);
    std::size_t used = 0;
    while (used < n && !reader.done()) {
      WsEvent ev;
      used += reader.feed(p + used, n - used, ev);
      if (ev.kind == WsEvent::Kind::none) continue;
      std::string payload = ev.kind == WsEvent::Kind::text || ev.kind == WsEvent::Kind::binary
                                ? reader.take_message()
                                : std::string(reader.control_payload());
      seen.push_back({ev.kind, ev.code, std::move(payload)});
    }
    pos += n;
  }
  return seen;
}

using K = WsEvent::Kind;

TEST(WsReader, ReadsMessagesAndControlFramesHoweverTheBytesAreSplit) {
  std::string big(70000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::string stream = frame(FIN | 0x1, "{\"action\":\"ping\"}") + frame(FIN | 0x2, "") +
                             frame(FIN | 0x2, big) +
                             // "héllo" in three fragments, split inside the é, with a ping between
                             frame(0x1, "h\xC3") + frame(FIN | 0x9, "are you there") + frame(0x0, "\xA9l") +
                             frame(FIN | 0x0, "lo") + frame(FIN | 0xA, "") + frame(FIN | 0x8, "\x03\xE8" "bye");
  const std::vector<Seen> want = {
      {K::text, 0, "{\"action\":\"ping\"}"}, {K::binary, 0, ""}, {K::binary, 0, big},
      {K::ping, 0, "are you there"},         {K::text, 0, "h\xC3\xA9llo"}, {K::pong, 0, ""},
      {K::close, 1000, "\x03\xE8" "bye"},
  };
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
    WsReader reader;
    EXPECT_EQ(read_all(reader, stream, piece), want) << "pieces of " << piece;
    EXPECT_TRUE(reader.done());
  }
}

TEST(WsReader, RefusesWhatTheProtocolForbids) {
  struct Case {
    const char* what;
    std::string bytes;
    std::uint16_t code;
  };
  const std::vector<Case> cases = {
      {"unmasked frame", frame(FIN | 0x2, "abc", false), ws_close::protocol_error},
      {"reserved bit 1", frame(FIN | 0x40 | 0x2, "abc"), ws_close::protocol_error},
      {"reserved bit 3", frame(FIN | 0x10 | 0x1, "abc"), ws_close::protocol_error},
      {"reserved data opcode", frame(FIN | 0x3, "abc"), ws_close::protocol_error},
      {"reserved control opcode", frame(FIN | 0xB, ""), ws_close::protocol_error},
      {"fragmented ping", frame(0x9, "x"), ws_close::protocol_error},
      {"ping of 126 bytes", frame(FIN | 0x9, std::string(126, 'p')), ws_close::protocol_error},
      {"continuation without a message", frame(FIN | 0x0, "abc"), ws_close::protocol_error},
      {"new message inside a fragmented one", frame(0x2, "a") + frame(FIN | 0x2, "b"), ws_close::protocol_error},
      {"length 5 in two bytes", frame(FIN | 0x2, "hello", true, 2), ws_close::protocol_error},
      {"length 200 in eight bytes", frame(FIN | 0x2, std::string(200, 'x'), true, 8), ws_close::protocol_error},
      {"length with the top bit set", header_only(FIN | 0x2, 1ull << 63), ws_close::protocol_error},
      {"close with one byte", frame(FIN | 0x8, "\x03"), ws_close::protocol_error},
      {"close with code 1005", frame(FIN | 0x8, "\x03\xED"), ws_close::protocol_error},
      {"close with code 999", frame(FIN | 0x8, "\x03\xE7"), ws_close::protocol_error},
      {"close with a reason that is not UTF-8", frame(FIN | 0x8, "\x03\xE8\xFF"), ws_close::protocol_error},
      {"text that is not UTF-8", frame(FIN | 0x1, "ok\xFF"), ws_close::bad_payload},
      {"surrogate in text", frame(FIN | 0x1, "\xED\xA0\x80"), ws_close::bad_payload},
      {"overlong form in text", frame(FIN | 0x1, "\xC0\xAF"), ws_close::bad_payload},
      {"above U+10FFFF in text", frame(FIN | 0x1, "\xF4\x90\x80\x80"), ws_close::bad_payload},
      // A text message may not end inside a character, even when its last
      // fragment is empty; the next message must not inherit the rest.
      {"text ending inside a character", frame(0x1, "ok\xE4\xB8") + frame(FIN | 0x0, "") + frame(FIN | 0x1, "ok"),
       ws_close::bad_payload},
      {"frame over 16 MiB", header_only(FIN | 0x2, MAX_FRAME_BYTES + 1), ws_close::too_big},
  };
  for (const Case& c : cases) {
    WsReader reader;
    std::vector<Seen> seen = read_all(reader, c.bytes + frame(FIN | 0x2, "after"));
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].kind, K::error) << c.what;
    EXPECT_EQ(seen[0].code, c.code) << c.what;
    EXPECT_TRUE(reader.done()) << c.what;
  }
}

TEST(WsReader, FrameAndMessageLimits) {
  // Exactly 16 MiB in one frame is allowed, and is refused at its header
  // when the limit is one byte lower.
  {
    WsReader reader;
    std::string bytes = frame(FIN | 0x2, std::string(MAX_FRAME_BYTES, 'a'));
    std::vector<Seen> seen = read_all(reader, bytes, 1u << 16);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, K::binary);
    EXPECT_EQ(seen[0].payload.size(), MAX_FRAME_BYTES);
    WsReader tight(MAX_FRAME_BYTES - 1);
    seen = read_all(tight, bytes.substr(0, 14));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, ws_close::too_big);
  }
  // The message limit applies to the sum of the fragments.
  {
    WsReader reader(100, 250);
    std::vector<Seen> seen = read_all(reader, frame(0x2, std::string(100, 'a')) + frame(0x0, std::string(100, 'b')) +
                                                  frame(FIN | 0x0, std::string(50, 'c')));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, K::binary);
    EXPECT_EQ(seen[0].payload.size(), 250u);
    WsReader over(100, 250);
    seen = read_all(over, frame(0x2, std::string(100, 'a')) + frame(0x0, std::string(100, 'b')) +
                              frame(FIN | 0x0, std::string(51, 'c')));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, ws_close::too_big);
  }
}

TEST(WsReader, HoldsOnlyWhatHasArrived) {
  // A header announcing 16 MiB followed by a few bytes must not make the
  // reader hold anything near 16 MiB.
  WsReader reader;
  std::string bytes = header_only(FIN | 0x2, MAX_FRAME_BYTES) + std::string(200, 'x');
  EXPECT_TRUE(read_all(reader, bytes).empty());
  EXPECT_LE(reader.buffered_capacity(), 4096u);
  // Growing with the data, it holds less than four times what arrived.
  std::string more(1u << 20, 'y');
  EXPECT_TRUE(read_all(reader, more, 65536).empty());
  EXPECT_LT(reader.buffered_capacity(), 4u * ((1u << 20) + 200));
}

// The regrowth of a message buffer as a library whose reserve allocates
// exactly what is asked would do it: the message arrives in frames of
// `frame` bytes, each frame's payload in pieces that end at the frame's end
// or at a boundary of the connection's 64 KiB reads.
struct Growth {
  std::size_t regrowths = 0;
  std::uint64_t copied = 0;      // bytes moved from an old buffer to a new one
  std::size_t capacity = 0;      // at the end
  bool kept_promise = true;      // every capacity fit the rules below
};

Growth grow_exactly(std::size_t message, std::size_t frame, std::size_t capacity = 0) {
  constexpr std::size_t READ = 64u << 10;
  Growth g;
  std::size_t size = 0;
  while (size < message) {
    const std::size_t frame_end = std::min(size + frame, message);
    const std::size_t limit = frame_end == message ? frame_end : MAX_MESSAGE_BYTES;
    while (size < frame_end) {
      const std::size_t need = std::min(frame_end, (size / READ + 1) * READ);
      if (need > capacity) {
        std::size_t grown = grown_capacity(capacity, need, frame_end, limit);
        // Room for what arrived, never past the message's end, and less
        // than four times the bytes that have arrived.
        if (grown < need || grown > limit || grown >= 4 * need) g.kept_promise = false;
        g.copied += size;
        ++g.regrowths;
        capacity = grown;
      }
      size = need;
    }
  }
  g.capacity = capacity;
  return g;
}

TEST(GrownCapacity, RegrowthIsGeometricHoweverAMessageIsFragmented) {
  constexpr std::size_t MiB = 1u << 20;
  struct Case {
    const char* what;
    std::size_t message;
    std::size_t frame;
    std::size_t max_regrowths;
    double max_copied;  // bytes copied by regrowth, as a fraction of the message
  };
  const std::vector<Case> cases = {
      // Fourfold growth within one frame copies about a third of it.
      {"1 MiB in one frame", MiB, MiB, 4, 1.0 / 3},
      {"16 MiB in one frame", 16 * MiB, 16 * MiB, 6, 1.0 / 3},
      {"16 MiB in 125-byte fragments", 16 * MiB, 125, 30, 2.0},
      {"16 MiB in 1000-byte fragments", 16 * MiB, 1000, 30, 2.0},
      {"16 MiB in 1 MiB fragments", 16 * MiB, MiB, 12, 2.0},
      {"64 MiB in 1 MiB fragments", 64 * MiB, MiB, 14, 2.0},
      {"64 MiB in 16 MiB fragments", 64 * MiB, 16 * MiB, 10, 2.0},
      {"64 MiB in 64 KiB + 1 fragments", 64 * MiB, (64u << 10) + 1, 40, 2.0},
  };
  for (const Case& c : cases) {
    Growth g = grow_exactly(c.message, c.frame);
    EXPECT_TRUE(g.kept_promise) << c.what;
    // Doubling past a fragment's end may leave up to twice the message;
    // a message in one frame gets exactly its size.
    EXPECT_LT(g.capacity, 2 * c.message) << c.what;
    if (c.frame >= c.message) {
      EXPECT_EQ(g.capacity, c.message) << c.what;
    }
    EXPECT_LE(g.regrowths, c.max_regrowths) << c.what;
    EXPECT_LE(static_cast<double>(g.copied), c.max_copied * static_cast<double>(c.message))
        << c.what << ": " << g.copied << " bytes copied in " << g.regrowths << " regrowths";
  }
}

TEST(GrownCapacity, AHeaderAloneBuysNothing) {
  // Whatever a frame announces, the first bytes get a buffer of their size,
  // and a frame that ends the message is never given room past its end.
  EXPECT_EQ(grown_capacity(0, 200, MAX_FRAME_BYTES, MAX_MESSAGE_BYTES), 200u);
  EXPECT_EQ(grown_capacity(15, 200, MAX_FRAME_BYTES, MAX_FRAME_BYTES), 200u);
  EXPECT_EQ(grown_capacity(1000, 1001, 1500, 1500), 1500u);
  EXPECT_EQ(grown_capacity(MAX_MESSAGE_BYTES - 1, MAX_MESSAGE_BYTES, MAX_MESSAGE_BYTES, MAX_MESSAGE_BYTES),
            MAX_MESSAGE_BYTES);
}

TEST(WsReader, MessageBufferFollowsGrownCapacityExactly) {
  // A fragmented message fed one whole fragment at a time: after each
  // fragment the reader holds exactly what the growth rule gives, so the
  // standard library's own reserve policy plays no part.
  for (std::size_t fragment : {std::size_t{125}, std::size_t{4000}, std::size_t{70000}}) {
    const std::size_t fragments = (3u << 20) / fragment;
    WsReader reader;
    std::size_t capacity = reader.buffered_capacity();
    std::size_t size = 0;
    for (std::size_t i = 0; i < fragments; ++i) {
      const bool last = i + 1 == fragments;
      std::uint8_t first = static_cast<std::uint8_t>((last ? FIN : 0) | (i == 0 ? 0x2 : 0x0));
      std::vector<Seen> seen = read_all(reader, frame(first, std::string(fragment, static_cast<char>('a' + i % 26))));
      const std::size_t need = size + fragment;
      if (need > capacity) {
        capacity = grown_capacity(capacity, need, need, last ? need : MAX_MESSAGE_BYTES);
      }
      size = need;
      ASSERT_EQ(seen.size(), last ? 1u : 0u);
      // The last fragment completes the message, which takes the buffer.
      const std::size_t held = last ? seen[0].payload.capacity() : reader.buffered_capacity();
      ASSERT_EQ(held, capacity) << "fragments of " << fragment << ", after " << i + 1;
      if (last) {
        EXPECT_EQ(seen[0].payload.size(), size);
        EXPECT_EQ(seen[0].payload.substr(size - fragment, 3), std::string(3, static_cast<char>('a' + i % 26)));
      }
    }
  }
}

TEST(WsCodec, ServerFrameHeaders) {
  struct Case {
    std::uint64_t size;
    std::vector<std::uint8_t> want;
  };
  const std::vector<Case> cases = {
      {0, {0x82, 0}},
      {125, {0x82, 125}},
      {126, {0x82, 126, 0, 126}},
      {65535, {0x82, 126, 0xFF, 0xFF}},
      {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {MAX_MESSAGE_BYTES, {0x82, 127, 0, 0, 0, 0, 4, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::uint8_t out[10];
    std::size_t n = encode_frame_header(out, WsOpcode::binary, c.size);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), c.want) << c.size;
  }
  std::uint8_t out[10];
  ASSERT_EQ(encode_frame_header(out, WsOpcode::text, 3), 2u);
  EXPECT_EQ(out[0], 0x81);
  ASSERT_EQ(encode_frame_header(out, WsOpcode::pong, 3), 2u);
  EXPECT_EQ(out[0], 0x8A);
}

TEST(WsCodec, UnmaskingMatchesTheBytewiseRuleAtEveryOffset) {
  std::vector<std::uint8_t> src(37);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 31 + 5);
  for (std::size_t offset = 0; offset < 4; ++offset) {
    std::vector<std::uint8_t> dst(src.size());
    unmask_bytes(dst.data(), src.data(), src.size(), KEY, offset);
    for (std::size_t i = 0; i < src.size(); ++i)
      ASSERT_EQ(dst[i], src[i] ^ KEY[(offset + i) % 4]) << "offset " << offset << " byte " << i;
  }
}

}  // namespace
}  // namespace pendra
