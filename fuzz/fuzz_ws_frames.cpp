// The WebSocket reading path of a device connection, the same code the
// server runs: BasicLimitedSocket with its frame limit tracker under a Beast
// server stream opened by open_server_websocket, here over an in-memory
// stream instead of TCP. The fuzz input is the client's byte stream.
//
// Input layout (three control bytes, then the client's bytes):
//   [0] bytes per read: 1..64, or up to 4096 when the top bit is set;
//   [1] how many leading bytes the HTTP stage had already read (0..255);
//   [2] seed for the points at which the rest arrives (0: all at once).
//
// Checks:
// - FrameLimitTracker, fed the same bytes in the same pieces, fails exactly
//   once the prefix fed so far contains a complete header announcing more
//   than 16 MiB, and hands on exactly the bytes before that header (compared
//   with a plain frame parser below);
// - every message Beast delivers equals the next message the reference
//   reassembles from the frames (unmasked, control frames skipped), text
//   messages are valid UTF-8 by our own check too (with one known gap of
//   Beast's, described below);
// - a read ending in message_too_big means there was an oversized header and
//   every message complete before it came out; a read that consumed the
//   whole stream (end of stream) means there was none and every complete
//   message came out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/_experimental/test/stream.hpp>

#include "fuzz/common.h"
#include "relay/text.h"
#include "server/ws_stream.h"

namespace {

using namespace pendra;
namespace test = boost::beast::test;
using FuzzWs = BasicWsStream<test::stream>;

struct Message {
  bool text;
  std::string data;
  bool operator==(const Message&) const = default;
};

// Client frames as RFC 6455 lays them out, read without any judgement but
// the one Beast makes too: the reassembly stops at the first frame the
// server refuses (unmasked, reserved bits or opcodes, bad control frames,
// continuation out of place, a length not in its shortest form) or at a
// close frame.
struct Reference {
  std::vector<Message> messages;          // complete ones, in order
  std::vector<bool> ends_with_empty_frame;  // per message: its final frame had no payload
  std::optional<std::size_t> oversized_start;  // where the first header over the limit begins
  std::optional<std::size_t> oversized_end;    // and just past its end
};

Reference reference_parse(std::string_view s) {
  Reference ref;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::optional<Message> open;  // a message whose final frame has not come
  bool refused = false;
  for (std::size_t pos = 0; pos + 2 <= s.size();) {
    const std::uint8_t b0 = byte(pos), b1 = byte(pos + 1);
    const std::size_t ext = (b1 & 0x7F) == 126 ? 2 : (b1 & 0x7F) == 127 ? 8 : 0;
    const bool masked = b1 & 0x80;
    const std::size_t header = 2 + ext + (masked ? 4 : 0);
    if (pos + header > s.size()) break;
    std::uint64_t len = b1 & 0x7F;
    if (ext) {
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = len << 8 | byte(pos + 2 + i);
    }
    if (len > MAX_FRAME_BYTES) {
      ref.oversized_start = pos;
      ref.oversized_end = pos + header;
      break;
    }
    const bool fin = b0 & 0x80;
    const int opcode = b0 & 0x0F;
    const bool control = opcode & 0x08;
    if (!refused) {
      refused = !masked || (b0 & 0x70) || (opcode > 2 && opcode < 8) || opcode > 10 ||
                (control && (!fin || len > 125)) || (opcode == 0 && !open) || (opcode != 0 && !control && open) ||
                (ext == 2 && len < 126) || (ext == 8 && len < 65536) || opcode == 8;
    }
    if (len > s.size() - pos - header) break;  // payload incomplete
    if (!refused && !control) {
      if (!open) open = Message{opcode == 1, {}};
      const char* key = s.data() + pos + header - 4;
      for (std::size_t i = 0; i < len; ++i) open->data.push_back(static_cast<char>(s[pos + header + i] ^ key[i % 4]));
      if (fin) {
        ref.messages.push_back(std::move(*open));
        ref.ends_with_empty_frame.push_back(len == 0);
        open.reset();
      }
    }
    pos += header + static_cast<std::size_t>(len);
  }
  return ref;
}

// Piece lengths for a byte stream: one piece, or pseudo-random lengths of
// 1..64 drawn from `seed`.
std::vector<std::size_t> pieces(std::size_t total, std::uint8_t seed) {
  std::vector<std::size_t> out;
  if (seed == 0) {
    if (total) out.push_back(total);
    return out;
  }
  std::uint32_t x = 0x9E3779B9u ^ seed;
  while (total) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    std::size_t n = std::min<std::size_t>(total, 1 + x % 64);
    out.push_back(n);
    total -= n;
  }
  return out;
}

// True when `tail` is the start of a well-formed UTF-8 sequence that lacks
// its last byte(s).
bool is_truncated_sequence(std::string_view tail) {
  for (char second : {'\x80', '\x90', '\xA0'}) {
    std::string whole(tail);
    if (whole.size() == 1) whole += second;
    whole.append(3, '\x80');
    auto d = fuzzref::decode_at(whole, 0);
    if (d && d->second > tail.size()) return true;
  }
  return false;
}

// Valid UTF-8, or valid UTF-8 followed by a truncated sequence.
bool is_valid_utf8_prefix(std::string_view text) {
  if (is_valid_utf8(text)) return true;
  for (std::size_t k = 1; k <= 3 && k <= text.size(); ++k) {
    if (is_valid_utf8(text.substr(0, text.size() - k)) && is_truncated_sequence(text.substr(text.size() - k)))
      return true;
  }
  return false;
}

// Both ways of feeding the tracker, over the same pieces: feed() fails once
// the bytes so far hold a complete over-limit header; feed_prefix() hands on
// every byte before that header's start and nothing from there on.
void check_tracker(std::string_view s, const std::vector<std::size_t>& lengths, const Reference& ref) {
  FrameLimitTracker tracker(MAX_FRAME_BYTES), prefix_tracker(MAX_FRAME_BYTES);
  std::size_t fed = 0;
  for (std::size_t n : lengths) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data() + fed);
    const bool ok = tracker.feed(bytes, n);
    const bool failed_before = prefix_tracker.failed();
    const std::size_t handed_on = prefix_tracker.feed_prefix(bytes, n);
    const std::size_t start = fed;
    fed += n;
    const bool over = ref.oversized_end && fed >= *ref.oversized_end;
    FUZZ_CHECK(ok == !over && tracker.failed() == over && prefix_tracker.failed() == over);
    if (!over) {
      FUZZ_CHECK(handed_on == n);
    } else if (failed_before) {
      FUZZ_CHECK(handed_on == 0);
    } else {
      FUZZ_CHECK(handed_on == std::max(*ref.oversized_start, start) - start);
    }
  }
}

// The connection's read loop reads into a std::string that may grow to
// 64 MiB. Beast sizes each read by what the current frame header announces,
// and a string zero-fills whatever is prepared, so a header announcing 16 MiB
// costs a 16 MiB fill on every read of that frame: far too slow for fuzzing.
// A flat_buffer with the same 64 MiB cap allocates without filling, keeps
// every limit where the server has it, and reads the same bytes. It is kept
// from run to run (cleared), so a large announced frame costs one allocation
// per process rather than one per run.
beast::flat_buffer& shared_buffer() {
  static beast::flat_buffer buffer{MAX_MESSAGE_BYTES};
  return buffer;
}

// Reads messages one after the other, like the connection's read loop.
struct Reader {
  explicit Reader(FuzzWs& stream) : ws(stream) {}

  FuzzWs& ws;
  beast::flat_buffer& buffer = shared_buffer();
  std::vector<Message> messages;
  error_code end;
  bool done = false;

  void start() {
    buffer.clear();
    ws.async_read(buffer, [this](error_code ec, std::size_t) {
      if (ec) {
        end = ec;
        done = true;
        return;
      }
      messages.push_back(Message{ws.got_text(), beast::buffers_to_string(buffer.data())});
      start();
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t read_size = (data[0] & 0x80) ? 4096 : 1 + (data[0] & 0x3F);
  std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::size_t already = std::min<std::size_t>(data[1], bytes.size());
  const std::vector<std::size_t> lengths = pieces(bytes.size() - already, data[2]);

  const Reference ref = reference_parse(bytes);
  {
    std::vector<std::size_t> all{already};
    all.insert(all.end(), lengths.begin(), lengths.end());
    check_tracker(bytes, all, ref);
  }

  net::io_context ioc;
  test::stream client(ioc);  // the device: writes the input, receives pongs and close
  test::stream raw(ioc);
  raw.connect(client);
  raw.read_size(read_size);
  FuzzWs ws(BasicLimitedSocket<test::stream>(std::move(raw), std::string(bytes.substr(0, already))));
  error_code ec;
  open_server_websocket(ws, ec);
  FUZZ_CHECK(!ec);
  test::stream& input = ws.next_layer().next_layer();
  FUZZ_CHECK(client.str().empty());  // opening sends nothing

  Reader reader(ws);
  reader.start();
  std::size_t fed = already, next = 0;
  bool closed = false;
  for (std::size_t spin = 0; spin < 4 * size + 64 && !reader.done; ++spin) {
    ioc.restart();
    ioc.poll();
    if (reader.done || !input.str().empty()) continue;
    if (next < lengths.size()) {
      net::write(client, net::buffer(bytes.substr(fed, lengths[next])));
      fed += lengths[next++];
    } else if (!closed) {
      input.close_remote();
      closed = true;
    }
    client.clear();  // what the server answered is not looked at
  }
  FUZZ_CHECK(reader.done);  // the read always ends once the stream has

  // Beast 1.81 validates the UTF-8 of text payloads as one stream across
  // messages and checks that a message ends on a whole sequence only when
  // its final frame carries payload (read.hpp calls rd_utf8.finish(), the
  // only reset, after copying payload bytes). So a message whose final frame
  // is empty may end in a truncated sequence, and the next text message is
  // checked as its continuation. Text delivered since the last such check
  // must be valid up to a truncated tail; at each check, wholly valid.
  FUZZ_CHECK(reader.messages.size() <= ref.messages.size());
  std::string unchecked_text;
  for (std::size_t i = 0; i < reader.messages.size(); ++i) {
    FUZZ_CHECK(reader.messages[i] == ref.messages[i]);
    if (!reader.messages[i].text) continue;
    unchecked_text += reader.messages[i].data;
    if (ref.ends_with_empty_frame[i]) {
      FUZZ_CHECK(is_valid_utf8_prefix(unchecked_text));
    } else {
      FUZZ_CHECK(is_valid_utf8(unchecked_text));
      unchecked_text.clear();
    }
  }
  if (reader.end == websocket::error::message_too_big) {
    // Every message complete before the over-limit frame came through.
    FUZZ_CHECK(ref.oversized_end.has_value());
    FUZZ_CHECK(reader.messages.size() == ref.messages.size());
  }
  if (reader.end == net::error::eof) {
    FUZZ_CHECK(!ref.oversized_end);
    FUZZ_CHECK(reader.messages.size() == ref.messages.size());
  }
  return 0;
}
