#include "payload.h"

#include <cstdio>
#include <cstring>

namespace pendra_bench {

Payload::Payload(std::size_t frame_size) : frame_size_(frame_size) {
  // 251 possible start offsets, so the pattern is 256 bytes longer than the
  // longest filler. xorshift64: no period short enough to make two offsets
  // look alike.
  pattern_.resize(frame_size_ - FRAME_HEADER_BYTES + 256);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : pattern_) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 24);
  }
}

void Payload::write_header(std::uint8_t* out, std::uint32_t sender, std::uint64_t seq) {
  out[0] = KIND_BROADCAST;
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(sender >> (8 * i));
  for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
}

FrameHeader Payload::read_header(const std::uint8_t* frame) {
  FrameHeader h;
  h.kind = frame[0];
  for (int i = 0; i < 4; ++i) h.sender |= std::uint32_t{frame[1 + i]} << (8 * i);
  for (int i = 0; i < 8; ++i) h.seq |= std::uint64_t{frame[5 + i]} << (8 * i);
  return h;
}

bool Payload::filler_matches(const std::uint8_t* frame, std::uint32_t sender, std::uint64_t seq) const {
  return std::memcmp(frame + FRAME_HEADER_BYTES, filler(sender, seq), filler_size()) == 0;
}

std::string Payload::describe_filler_mismatch(const std::uint8_t* frame, std::uint32_t sender,
                                              std::uint64_t seq) const {
  const std::uint8_t* expected = filler(sender, seq);
  for (std::size_t i = 0; i < filler_size(); ++i) {
    if (frame[FRAME_HEADER_BYTES + i] != expected[i]) {
      char text[96];
      std::snprintf(text, sizeof text, "byte %zu is 0x%02x, expected 0x%02x", FRAME_HEADER_BYTES + i,
                    frame[FRAME_HEADER_BYTES + i], expected[i]);
      return text;
    }
  }
  return "no difference";
}

}  // namespace pendra_bench
