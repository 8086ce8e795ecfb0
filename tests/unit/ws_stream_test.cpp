#include "server/ws_stream.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using pendra::FrameLimitTracker;
using pendra::MAX_FRAME_BYTES;
using Bytes = std::vector<std::uint8_t>;

// The header of a client frame announcing `length` payload bytes, in the
// shortest length form (or the 16/64-bit form when forced). Mask key bytes
// are 0xFF, so a tracker that misreads them as the next header fails.
Bytes header(std::uint64_t length, bool masked, int form = 0, std::uint8_t opcode = 0x82) {
  Bytes h{opcode};
  const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
  if (form == 0) form = length < 126 ? 7 : length <= 0xFFFF ? 16 : 64;
  if (form == 7) {
    h.push_back(static_cast<std::uint8_t>(mask_bit | length));
  } else if (form == 16) {
    h.push_back(mask_bit | 126);
    h.push_back(static_cast<std::uint8_t>(length >> 8));
    h.push_back(static_cast<std::uint8_t>(length));
  } else {
    h.push_back(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  if (masked) h.insert(h.end(), 4, 0xFF);
  return h;
}

// A whole frame. Payload bytes are 0xFF too: read as a header they would
// announce an enormous payload.
void append_frame(Bytes& out, std::uint64_t length, bool masked, int form = 0) {
  Bytes h = header(length, masked, form);
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), static_cast<std::size_t>(length), 0xFF);
}

bool feed_all(FrameLimitTracker& t, const Bytes& b) { return t.feed(b.data(), b.size()); }

// A stream of frames with every length form, masked and unmasked.
Bytes mixed_stream() {
  Bytes s;
  for (bool masked : {true, false}) {
    append_frame(s, 0, masked);
    append_frame(s, 5, masked);
    append_frame(s, 125, masked);
    append_frame(s, 126, masked);
    append_frame(s, 300, masked);
    append_frame(s, 7, masked, 16);   // a short length in the 16-bit form
    append_frame(s, 9, masked, 64);   // and in the 64-bit form
    append_frame(s, 65535, masked);
    append_frame(s, 65536, masked);
    append_frame(s, 70000, masked);
  }
  return s;
}

TEST(FrameLimitTracker, AcceptsFramesWithinTheLimitHoweverSplit) {
  const Bytes legal = mixed_stream();
  Bytes stream = legal;
  // A last header over the limit: the tracker must find it exactly there.
  Bytes over = header(70001, true);
  stream.insert(stream.end(), over.begin(), over.end());
  const std::uint64_t limit = 70000;

  {
    SCOPED_TRACE("whole");
    FrameLimitTracker t(limit);
    EXPECT_TRUE(feed_all(t, legal));
    EXPECT_FALSE(t.failed());
    FrameLimitTracker u(limit);
    EXPECT_FALSE(feed_all(u, stream));
    EXPECT_TRUE(u.failed());
  }
  {
    SCOPED_TRACE("byte by byte");
    FrameLimitTracker t(limit);
    for (std::size_t i = 0; i < legal.size(); ++i) ASSERT_TRUE(t.feed(&legal[i], 1)) << "at " << i;
    for (std::size_t i = 0; i < over.size(); ++i) t.feed(&over[i], 1);
    EXPECT_TRUE(t.failed());
  }
  // Split once at every offset.
  for (std::size_t k = 0; k <= stream.size(); ++k) {
    FrameLimitTracker t(limit);
    bool first = t.feed(stream.data(), k);
    if (k <= legal.size()) {
      ASSERT_TRUE(first) << "split at " << k;
    }
    t.feed(stream.data() + k, stream.size() - k);
    ASSERT_TRUE(t.failed()) << "split at " << k;
  }
}

TEST(FrameLimitTracker, SixteenMebibytesIsTheLargestFrame) {
  ASSERT_EQ(MAX_FRAME_BYTES, 16u * 1024 * 1024);
  for (bool masked : {true, false}) {
    SCOPED_TRACE(masked ? "masked" : "unmasked");
    FrameLimitTracker at_limit(MAX_FRAME_BYTES);
    EXPECT_TRUE(feed_all(at_limit, header(MAX_FRAME_BYTES, masked)));
    FrameLimitTracker above(MAX_FRAME_BYTES);
    EXPECT_FALSE(feed_all(above, header(MAX_FRAME_BYTES + 1, masked)));
    // 64-bit lengths that would wrap or look negative.
    for (std::uint64_t huge : {std::uint64_t{1} << 63, ~std::uint64_t{0}, std::uint64_t{1} << 32}) {
      FrameLimitTracker t(MAX_FRAME_BYTES);
      EXPECT_FALSE(feed_all(t, header(huge, masked))) << huge;
    }
  }
}

TEST(FrameLimitTracker, SkipsAFullSizePayload) {
  Bytes stream;
  append_frame(stream, MAX_FRAME_BYTES, true);
  append_frame(stream, 10, true);
  FrameLimitTracker t(MAX_FRAME_BYTES);
  // Fed in uneven chunks, as a socket would deliver it.
  std::size_t pos = 0;
  std::size_t chunk = 1;
  while (pos < stream.size()) {
    std::size_t n = std::min(chunk, stream.size() - pos);
    ASSERT_TRUE(t.feed(stream.data() + pos, n)) << "at " << pos;
    pos += n;
    chunk = chunk * 7 % 100003 + 1;
  }
  Bytes over = header(MAX_FRAME_BYTES + 1, true);
  EXPECT_FALSE(feed_all(t, over));
}

TEST(FrameLimitTracker, StaysFailed) {
  FrameLimitTracker t(100);
  Bytes small;
  append_frame(small, 10, true);
  EXPECT_TRUE(feed_all(t, small));
  EXPECT_FALSE(feed_all(t, header(101, true)));
  EXPECT_TRUE(t.failed());
  EXPECT_FALSE(feed_all(t, small));
  EXPECT_FALSE(t.feed(small.data(), 0));
  EXPECT_TRUE(t.failed());
}

TEST(FrameLimitTracker, LimitAppliesToEachFrameNotToTheirSum) {
  FrameLimitTracker t(100);
  Bytes s;
  for (int i = 0; i < 50; ++i) append_frame(s, 100, i % 2 == 0);
  EXPECT_TRUE(feed_all(t, s));
  EXPECT_FALSE(t.failed());
}

// What precedes an over-limit frame is handed on, so complete messages before
// it still reach the WebSocket layer. Once the header is complete nothing more
// is handed on; bytes of it fed before that may have been, and the next read
// reports the error.
TEST(FrameLimitTracker, HandsOnTheBytesBeforeAnOverLimitHeader) {
  Bytes stream;
  append_frame(stream, 10, true);
  const std::size_t good = stream.size();
  Bytes bad = header(MAX_FRAME_BYTES + 1, true);
  stream.insert(stream.end(), bad.begin(), bad.end());

  FrameLimitTracker whole(MAX_FRAME_BYTES);
  EXPECT_EQ(whole.feed_prefix(stream.data(), stream.size()), good);
  EXPECT_TRUE(whole.failed());
  EXPECT_EQ(whole.feed_prefix(stream.data(), 1), 0u);

  for (std::size_t split = good + 1; split < stream.size(); ++split) {
    SCOPED_TRACE(split);
    FrameLimitTracker t(MAX_FRAME_BYTES);
    EXPECT_EQ(t.feed_prefix(stream.data(), split), split);  // header not complete yet
    EXPECT_EQ(t.feed_prefix(stream.data() + split, stream.size() - split), 0u);
    EXPECT_TRUE(t.failed());
  }
}

}  // namespace
