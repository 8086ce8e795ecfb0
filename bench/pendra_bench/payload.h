#pragma once
// The frames pendra-bench sends, built so that the receiving side can check
// every byte without any state shared with the sender:
//
//   offset 0   kind byte 0x02 (broadcast data frame)
//   offset 1   sender number, 4 bytes little-endian
//   offset 5   sequence number, 8 bytes little-endian
//   offset 13  filler: a slice of one fixed pseudo-random pattern, starting
//              at an offset derived from sender and sequence number
//
// A receiver knows which senders share its room and the next sequence number
// it expects from each, so a lost, duplicated, reordered, misdirected,
// truncated or altered frame shows up as a wrong header, a wrong length or a
// filler mismatch (found with one memcmp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pendra_bench {

inline constexpr std::uint8_t KIND_BROADCAST = 0x02;
inline constexpr std::size_t FRAME_HEADER_BYTES = 13;
// The relay accepts messages of up to 64 MiB.
inline constexpr std::size_t MAX_FRAME_BYTES = std::size_t{64} << 20;

struct FrameHeader {
  std::uint8_t kind = 0;
  std::uint32_t sender = 0;
  std::uint64_t seq = 0;
};

class Payload {
 public:
  // Every frame of a run has the same size, `frame_size` >= FRAME_HEADER_BYTES.
  explicit Payload(std::size_t frame_size);

  std::size_t frame_size() const { return frame_size_; }

  // Writes the 13 header bytes of frame `seq` of `sender`.
  static void write_header(std::uint8_t* out, std::uint32_t sender, std::uint64_t seq);
  static FrameHeader read_header(const std::uint8_t* frame);

  // The filler bytes of frame `seq` of `sender` (frame_size - 13 bytes).
  const std::uint8_t* filler(std::uint32_t sender, std::uint64_t seq) const {
    return pattern_.data() + filler_offset(sender, seq);
  }
  std::size_t filler_size() const { return frame_size_ - FRAME_HEADER_BYTES; }

  // True when the frame's filler is exactly what (sender, seq) sent.
  bool filler_matches(const std::uint8_t* frame, std::uint32_t sender, std::uint64_t seq) const;

  // For the error message: where the filler first differs, as
  // "byte 517 is 0x3f, expected 0x12".
  std::string describe_filler_mismatch(const std::uint8_t* frame, std::uint32_t sender, std::uint64_t seq) const;

 private:
  static std::size_t filler_offset(std::uint32_t sender, std::uint64_t seq) {
    return static_cast<std::size_t>((seq * 31 + std::uint64_t{sender} * 7) % 251);
  }

  std::size_t frame_size_;
  std::vector<std::uint8_t> pattern_;
};

}  // namespace pendra_bench
