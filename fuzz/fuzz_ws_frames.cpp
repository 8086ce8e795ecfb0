// WsReader, the reader of the frames a client sends, over arbitrary client
// byte streams fed the way the connection feeds it: whatever a socket read
// returned, one event per feed() call, messages taken out with
// take_message().
//
// Input layout (three control bytes, then the client's bytes):
//   [0] piece size: at most 1 + (b & 0x3F) bytes per piece, times 64 when the
//       top bit is set (so 1..4096);
//   [1] limits: the server's (16 MiB a frame, 64 MiB a message) unless the
//       top bit is set; then the low four bits pick a small frame limit and
//       bits 4-6 a small message limit from the tables below;
//   [2] seed for the piece lengths: 0 gives pieces of exactly the size from
//       [0], anything else pseudo-random lengths up to it.
//
// The same bytes go to three readers: all at once, in the pieces from the
// input, and one byte at a time. Checks:
// - all three report the same events (kind, code, payload) at the same
//   stream offsets, and the same as a plain frame parser written below from
//   the protocol's rules; the one exception is where an error for text that
//   is not UTF-8 is reported, which may be anywhere up to the offending byte
//   (the bytes after an error are never looked at);
// - feed() consumes no more than it is given, consumes something whenever
//   it can (so the read loop always ends), consumes everything when it
//   reports nothing, and ends the reader exactly on a close or an error;
//   after that it consumes nothing and reports nothing;
// - every text message is valid UTF-8 by our own decoder, data messages
//   stay within the message limit and control payloads within 125 bytes;
// - the message buffer never holds more than about four times the payload bytes
//   that have arrived for the message being read, whatever its headers
//   announce.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/common.h"
#include "base/ws_codec.h"

namespace {

using namespace pendra;
using Kind = WsEvent::Kind;

// Small limits, so the limit checks are reached with short inputs; the
// largest entries check that the arithmetic holds at the far end.
constexpr std::uint64_t FRAME_LIMITS[16] = {
    0, 1, 2, 3, 4, 7, 8, 16, 100, 125, 126, 127, 65535, 65536, MAX_FRAME_BYTES,
    std::numeric_limits<std::uint64_t>::max()};
constexpr std::size_t MESSAGE_LIMITS[8] = {0, 1, 8, 100, 250, 4096, 65536, std::numeric_limits<std::size_t>::max()};

// The buffer of a message starts as an empty std::string; this much may be
// held before any payload arrives.
constexpr std::size_t CAPACITY_SLACK = 64;

struct Event {
  Kind kind;
  std::uint16_t code;
  std::string payload;
  std::size_t offset;  // stream bytes consumed when the event came out
};

bool same_event(const Event& a, const Event& b) {
  if (a.kind != b.kind || a.code != b.code || a.payload != b.payload) return false;
  // Where bad text is noticed depends on how the bytes were split.
  if (a.kind == Kind::error && a.code == ws_close::bad_payload) return true;
  return a.offset == b.offset;
}

// ---------------------------------------------------------------------------
// UTF-8 by decoding: a lead byte gives the length, continuation bytes add six
// bits each, and the code point must need that length, not be a surrogate
// and not exceed U+10FFFF. An unfinished sequence is acceptable while some
// continuation of it can still decode to an acceptable code point.

enum class Utf8 { complete, partial, bad };

// Classifies the sequence that starts at p[0], of which n bytes (n >= 1) are
// known; `len` receives its full length.
Utf8 classify(const std::uint8_t* p, std::size_t n, std::size_t& len) {
  const std::uint8_t lead = p[0];
  std::uint32_t cp, min;
  if (lead < 0x80) {
    len = 1;
    return Utf8::complete;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return Utf8::bad;
  }
  const std::size_t have = std::min(n, len);
  for (std::size_t i = 1; i < have; ++i) {
    if ((p[i] & 0xC0) != 0x80) return Utf8::bad;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Every continuation of the known bytes decodes to a code point in [lo, hi].
  const unsigned missing_bits = 6 * static_cast<unsigned>(len - have);
  const std::uint32_t lo = cp << missing_bits;
  const std::uint32_t hi = lo | ((std::uint32_t{1} << missing_bits) - 1);
  if (hi < min || lo > 0x10FFFF || (lo >= 0xD800 && hi <= 0xDFFF)) return Utf8::bad;
  return have == len ? Utf8::complete : Utf8::partial;
}

bool decodes_fully(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  for (std::size_t pos = 0, len = 0; pos < s.size(); pos += len) {
    if (classify(p + pos, s.size() - pos, len) != Utf8::complete) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The reference: the whole stream is at hand, so it walks it frame by frame,
// looking ahead as it likes. An event comes out at the byte that completes
// it; a refusal of a header once the whole header (mask key included) is
// there; bad text at the first byte no continuation can make good.

struct Reference {
  std::vector<Event> events;
  // received[o]: payload bytes of the data message open (or just finished)
  // once o stream bytes have been read.
  std::vector<std::size_t> received;
};

Reference reference_read(std::string_view s, std::uint64_t max_frame, std::size_t max_message) {
  Reference ref;
  ref.received.assign(s.size() + 1, 0);
  std::size_t filled = 0;  // received[] is set up to here
  auto received_upto = [&](std::size_t o, std::size_t value) {
    while (filled < o) ref.received[++filled] = value;
  };
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  auto emit = [&](Kind kind, std::uint16_t code, std::string payload, std::size_t offset) {
    ref.events.push_back({kind, code, std::move(payload), offset});
  };

  bool open = false;       // a data message whose final frame has not come
  bool open_text = false;
  std::string message;     // its payload so far, unmasked
  std::size_t char_start = 0;  // where its last unfinished character starts
  std::size_t pos = 0;
  for (;;) {
    if (s.size() - pos < 2) break;
    const std::uint8_t b0 = byte(pos), b1 = byte(pos + 1);
    const bool fin = b0 & 0x80;
    const int opcode = b0 & 0x0F;
    const bool masked = b1 & 0x80;
    const std::size_t ext = (b1 & 0x7F) == 126 ? 2 : (b1 & 0x7F) == 127 ? 8 : 0;
    const std::size_t header = 2 + ext + (masked ? 4 : 0);
    if (s.size() - pos < header) break;
    std::uint64_t len = b1 & 0x7F;
    if (ext) {
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | byte(pos + 2 + i);
    }
    const std::size_t body = pos + header;
    received_upto(body, message.size());
    // Headers are refused in this order: length encoding, reserved bits and
    // mask, opcode and fragmentation rules, then the limits.
    const bool control = opcode >= 8;
    const bool known = opcode <= 2 || (opcode >= 8 && opcode <= 10);
    bool refused = (ext == 2 && len < 126) || (ext == 8 && (len < 65536 || len >= (std::uint64_t{1} << 63)));
    refused = refused || (b0 & 0x70) != 0 || !masked || !known;
    refused = refused || (control && (!fin || len > 125)) || (opcode == 0 && !open) ||
              ((opcode == 1 || opcode == 2) && open);
    if (refused) {
      emit(Kind::error, ws_close::protocol_error, {}, body);
      break;
    }
    if (!control) {
      if (!open) {
        open = true;
        open_text = opcode == 1;
        message.clear();
        char_start = 0;
      }
      if (len > max_frame || message.size() + len > max_message) {
        emit(Kind::error, ws_close::too_big, {}, body);
        break;
      }
    }

    // The payload, unmasked, as far as the stream has it.
    const std::size_t key = body - 4;
    const std::uint64_t have = std::min<std::uint64_t>(len, s.size() - body);
    std::string control_payload;
    bool bad_text = false;
    for (std::size_t i = 0; i < have; ++i) {
      const char c = static_cast<char>(byte(body + i) ^ byte(key + i % 4));
      if (control) {
        control_payload.push_back(c);
      } else {
        message.push_back(c);
      }
      received_upto(body + i + 1, message.size());
      if (control || !open_text) continue;
      std::size_t char_len = 0;
      const auto* m = reinterpret_cast<const std::uint8_t*>(message.data());
      Utf8 u = classify(m + char_start, message.size() - char_start, char_len);
      if (u == Utf8::bad) {
        emit(Kind::error, ws_close::bad_payload, {}, body + i + 1);
        bad_text = true;
        break;
      }
      if (u == Utf8::complete) char_start += char_len;
    }
    if (bad_text || have < len) break;
    pos = body + static_cast<std::size_t>(len);

    if (opcode == 9 || opcode == 10) {
      emit(opcode == 9 ? Kind::ping : Kind::pong, 0, control_payload, pos);
      continue;
    }
    if (opcode == 8) {
      std::uint16_t code = 0;
      bool ok = control_payload.size() != 1;
      if (control_payload.size() >= 2) {
        code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(control_payload[0]) << 8 |
                                          static_cast<std::uint8_t>(control_payload[1]));
        const bool code_ok = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                             (code >= 3000 && code <= 4999);
        ok = code_ok && decodes_fully(std::string_view(control_payload).substr(2));
      }
      if (ok) {
        emit(Kind::close, code, control_payload, pos);
      } else {
        emit(Kind::error, ws_close::protocol_error, {}, pos);
      }
      break;
    }
    if (!fin) continue;
    open = false;
    if (open_text && char_start != message.size()) {
      emit(Kind::error, ws_close::bad_payload, {}, pos);
      break;
    }
    emit(open_text ? Kind::text : Kind::binary, 0, message, pos);
    message.clear();  // taken; the next offsets count the next message
  }
  // Past where the reading ended nothing more arrives for the message.
  received_upto(s.size(), message.size());
  return ref;
}

// ---------------------------------------------------------------------------
// The reader under test, fed piece by piece like the connection's reading chain.

struct Run {
  std::vector<Event> events;
  bool done = false;
};

Run run_reader(std::string_view s, const std::vector<std::size_t>& pieces, std::uint64_t max_frame,
               std::size_t max_message, const Reference& ref) {
  WsReader reader(max_frame, max_message);
  Run run;
  const auto* data = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t offset = 0;  // stream bytes consumed so far
  std::size_t piece_start = 0;
  for (std::size_t piece : pieces) {
    const std::size_t piece_end = piece_start + piece;
    // A connection hands over a whole read; whatever the reader leaves after
    // an event it gets again, until the read is used up or the reader done.
    while (offset < piece_end) {
      if (reader.done()) {
        WsEvent ev;
        FUZZ_CHECK(reader.feed(data + offset, piece_end - offset, ev) == 0);
        FUZZ_CHECK(ev.kind == Kind::none);
        break;
      }
      WsEvent ev;
      ev.kind = Kind::text;  // feed() must reset what it does not report
      ev.code = 1234;
      const std::size_t given = piece_end - offset;
      const std::size_t used = reader.feed(data + offset, given, ev);
      FUZZ_CHECK(used <= given);
      // Only an error for bad text may leave the bytes that held it unread.
      FUZZ_CHECK(used > 0 || (ev.kind == Kind::error && ev.code == ws_close::bad_payload));
      offset += used;

      const bool ends = ev.kind == Kind::error || ev.kind == Kind::close;
      FUZZ_CHECK(reader.done() == ends);
      if (ev.kind == Kind::none) {
        FUZZ_CHECK(offset == piece_end);
        FUZZ_CHECK(ev.code == 0);
      }

      // Memory grows only with what has arrived for this message. After an
      // error for bad text the reader may already hold the rest of the piece.
      std::size_t arrived = ref.received[offset];
      if (ev.kind == Kind::error && ev.code == ws_close::bad_payload) arrived += piece_end - offset;
      FUZZ_CHECK(reader.buffered_capacity() <= 4 * arrived + CAPACITY_SLACK);

      if (ev.kind == Kind::none) continue;
      std::string payload;
      if (ev.kind == Kind::text || ev.kind == Kind::binary) {
        payload = reader.take_message();
        FUZZ_CHECK(payload.size() <= max_message);
        if (ev.kind == Kind::text) FUZZ_CHECK(decodes_fully(payload));
        FUZZ_CHECK(ev.code == 0);
      } else if (ev.kind != Kind::error) {
        payload = std::string(reader.control_payload());
        FUZZ_CHECK(payload.size() <= 125);
      }
      if (ev.kind == Kind::ping || ev.kind == Kind::pong) FUZZ_CHECK(ev.code == 0);
      if (ev.kind == Kind::error) {
        FUZZ_CHECK(ev.code == ws_close::protocol_error || ev.code == ws_close::bad_payload ||
                   ev.code == ws_close::too_big);
      }
      run.events.push_back({ev.kind, ev.code, std::move(payload), offset});
    }
    piece_start = piece_end;
  }
  run.done = reader.done();
  // Once done, not even a fresh buffer is read.
  if (run.done) {
    WsEvent ev;
    const std::uint8_t more[2] = {0x89, 0x80};
    FUZZ_CHECK(reader.feed(more, sizeof more, ev) == 0 && ev.kind == Kind::none);
  }
  return run;
}

void check_same(const Run& run, const std::vector<Event>& want) {
  FUZZ_CHECK(run.events.size() == want.size());
  for (std::size_t i = 0; i < want.size(); ++i) FUZZ_CHECK(same_event(run.events[i], want[i]));
  const bool ended = !want.empty() && (want.back().kind == Kind::error || want.back().kind == Kind::close);
  FUZZ_CHECK(run.done == ended);
}

// Piece lengths adding up to `total`: all `most` long (the last one maybe
// shorter) when `seed` is 0, else pseudo-random lengths of 1..most.
std::vector<std::size_t> split(std::size_t total, std::size_t most, std::uint8_t seed) {
  std::vector<std::size_t> out;
  std::uint32_t x = 0x9E3779B9u ^ seed;
  while (total) {
    std::size_t n = most;
    if (seed != 0) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      n = 1 + x % most;
    }
    n = std::min(n, total);
    out.push_back(n);
    total -= n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t most = (1 + (data[0] & 0x3F)) * ((data[0] & 0x80) ? 64 : 1);
  std::uint64_t max_frame = MAX_FRAME_BYTES;
  std::size_t max_message = MAX_MESSAGE_BYTES;
  if (data[1] & 0x80) {
    max_frame = FRAME_LIMITS[data[1] & 0x0F];
    max_message = MESSAGE_LIMITS[(data[1] >> 4) & 0x07];
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);

  const Reference ref = reference_read(bytes, max_frame, max_message);

  std::vector<std::size_t> whole;
  if (!bytes.empty()) whole.push_back(bytes.size());
  const Run all_at_once = run_reader(bytes, whole, max_frame, max_message, ref);
  check_same(all_at_once, ref.events);
  check_same(run_reader(bytes, split(bytes.size(), most, data[2]), max_frame, max_message, ref), all_at_once.events);
  check_same(run_reader(bytes, split(bytes.size(), 1, 0), max_frame, max_message, ref), all_at_once.events);
  return 0;
}
