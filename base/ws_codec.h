#pragma once
// WebSocket framing for the server side of a connection: an incremental
// reader of client frames and the header of a server frame.
//
// Written by hand rather than taken from Beast's websocket::stream because
// the relay needs what that stream cannot give:
// - a limit on each frame's payload (16 MiB) besides the limit on a whole
//   message (64 MiB), enforced at the frame header, before any payload is
//   buffered;
// - memory that grows only as payload arrives: Beast prepares (and zeroes)
//   a buffer of the whole remaining frame as soon as a header announces it,
//   so a few hundred bytes from a client could pin 16 MiB of server memory;
// - no read buffer held while a connection is idle (the connection reads
//   into a per-thread scratch area and hands the bytes to this reader), so
//   thousands of idle devices cost little;
// - a UTF-8 check of each text message that is complete at the message's
//   end and starts afresh for the next one.
// The reader is a pure state machine over bytes, so it can be unit-tested and
// fuzzed apart from any socket.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace pendra {

inline constexpr std::size_t MAX_MESSAGE_BYTES = 64u << 20;  // after reassembly
inline constexpr std::uint64_t MAX_FRAME_BYTES = 16u << 20;  // one frame's payload

enum class WsOpcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// Close codes the server sends.
namespace ws_close {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t bad_payload = 1007;  // a text message that is not UTF-8
inline constexpr std::uint16_t too_big = 1009;
}  // namespace ws_close

// True for a code a peer may put in a close frame (1000-1003, 1007-1014,
// 3000-4999).
bool is_valid_close_code(std::uint16_t code);

// What one call of WsReader::feed found.
struct WsEvent {
  enum class Kind : std::uint8_t { none, text, binary, close, ping, pong, error };
  Kind kind = Kind::none;
  // close: the code in the peer's close frame, 0 when it gave none.
  // error: the close code to answer with.
  std::uint16_t code = 0;
};

// Reads the frames a client sends: checks every rule of the protocol for a
// server without extensions (client frames masked, no reserved bits, known
// opcodes, control frames whole and short, continuations only inside a
// fragmented message, minimal length encoding), the frame and message limits
// and the UTF-8 of text messages; unmasks payloads and reassembles fragmented
// messages. Control frames may arrive between the fragments of a message.
// After an error or a close frame it reads nothing more.
class WsReader {
 public:
  explicit WsReader(std::uint64_t max_frame = MAX_FRAME_BYTES, std::size_t max_message = MAX_MESSAGE_BYTES)
      : max_frame_(max_frame), max_message_(max_message) {}

  // Consumes bytes until one event is complete or the bytes run out, and
  // returns how many it consumed. When `ev` is set to something other than
  // none, the rest of the bytes is for the next call:
  // - text, binary: message() holds the payload until the next feed;
  // - ping, pong, close: control_payload() holds the frame's payload;
  // - error: the connection must end; `ev.code` says why.
  std::size_t feed(const std::uint8_t* data, std::size_t n, WsEvent& ev);

  const std::string& message() const { return message_; }
  // Hands over the completed message's bytes; the next message starts in a
  // fresh buffer.
  std::string take_message() { return std::move(message_); }
  std::string_view control_payload() const { return control_; }

  // Heap bytes held for a message under assembly, and how many of them
  // have arrived.
  std::size_t buffered_capacity() const { return message_.capacity(); }
  std::size_t buffered_bytes() const { return message_.size(); }
  bool done() const { return state_ == State::done; }

 private:
  enum class State : std::uint8_t { header, payload, done };

  bool start_frame(WsEvent& ev);
  bool finish_frame(WsEvent& ev);
  bool take_payload(const std::uint8_t* data, std::size_t k, WsEvent& ev);
  void fail(WsEvent& ev, std::uint16_t code) {
    state_ = State::done;
    ev.kind = WsEvent::Kind::error;
    ev.code = code;
  }

  std::uint64_t max_frame_;
  std::size_t max_message_;
  std::string message_;   // the data message under assembly
  std::string control_;   // the control frame being read (at most 125 bytes)
  std::uint64_t payload_left_ = 0;
  std::uint8_t header_[14] = {};
  std::uint8_t header_len_ = 0;
  std::uint8_t header_need_ = 2;
  std::uint8_t mask_[4] = {};
  std::uint8_t mask_pos_ = 0;
  WsOpcode frame_opcode_ = WsOpcode::continuation;
  WsOpcode message_opcode_ = WsOpcode::continuation;  // text or binary while a message is open
  bool frame_fin_ = false;
  bool in_message_ = false;
  State state_ = State::header;
  Utf8Checker utf8_;
};

// The capacity to give a message buffer whose `capacity` is too small for
// the `need` bytes that have now arrived (need > capacity). `frame_end` is
// the message size at the end of the frame being read; `message_limit` the
// most the message can reach: `frame_end` when that frame ends the message,
// the message limit otherwise. Pure.
//
// Returns at least `need`, at most `message_limit`, and less than four times
// `need`: the buffer grows only with bytes that have arrived, so a header
// alone never buys a large buffer. Within a frame it grows fourfold towards
// the frame's end; past a frame's end (a message sent in fragments) it at
// least doubles, so a message of n bytes costs O(log n) regrowths and fewer
// than 2n copied bytes however small its fragments are.
std::size_t grown_capacity(std::size_t capacity, std::size_t need, std::size_t frame_end, std::size_t message_limit);

// Writes the header of an unmasked server frame with the FIN bit set into
// `out` (room for 10 bytes) and returns its length.
std::size_t encode_frame_header(std::uint8_t* out, WsOpcode opcode, std::uint64_t payload_size);

// XORs `n` bytes from `src` with the mask, starting at byte `offset` of the
// four-byte key, into `dst` (which may be `src`).
void unmask_bytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t key[4],
                  std::size_t offset);

}  // namespace pendra
