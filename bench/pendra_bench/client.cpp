/*
 * Runs one benchmark client connection from connect to close. Beast does the WebSocket upgrade and
 * writes the text messages; after the upgrade, incoming bytes are read from the layer below it and
 * parsed here, and binary messages and the close frame are framed here and written to that same
 * layer. Reading is a loop of read_next and take_frames, which hands whole messages to on_message.
 * Writing goes through kick_writes, where the writing_ flag keeps Beast's writes and the direct
 * ones from overlapping. Callbacks given to open, ping_barrier and close report progress.
 */
#include "client.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "report.h"

namespace pendra_bench {
namespace json = boost::json;

namespace {

// One write carries framed messages until it holds this much.
constexpr std::size_t BATCH_BYTES = 64 * 1024;
// Larger messages are sent in fragments of this size.
constexpr std::size_t FRAGMENT_BYTES = 1024 * 1024;

// A received text for an error message: at most 200 bytes, quoted.
std::string quoted(std::string_view text) {
  std::string out = "'";
  out.append(text.substr(0, 200));
  if (text.size() > 200) out += "...";
  out += "'";
  return out;
}

}  // namespace

Conn::Conn(net::io_context& ctx, const Target& target, std::uint32_t id, std::string room, std::size_t room_size,
           const ConnSettings& settings)
    : ctx_(ctx),
      target_(target),
      id_(id),
      room_(std::move(room)),
      room_size_(room_size),
      await_room_(settings.await_room),
      ws_(ctx),
      read_chunk_(std::max<std::size_t>(settings.read_buffer_bytes, 4096)) {
  static std::atomic<std::uint32_t> keys{0x9E3779B9u};
  // The OR sets the low bit of each of the four bytes, so no key byte is zero and masking changes
  // every payload byte. The first connection gets 0x9E3779B9 | 0x01010101 = 0x9F3779B9.
  mask_key_ = keys.fetch_add(0x6D2B79F5u) | 0x01010101u;
  ws_.write_buffer_bytes(settings.write_buffer_bytes);
  ws_.read_message_max(MAX_MESSAGE_BYTES);
  ws_.auto_fragment(true);
}

// Callers carry on as if this does not return: on_text, for one, dereferences action right after
// the check that ends here.
void Conn::fail_here(const std::string& what) const {
  fail("connection " + std::to_string(id_) + " (room " + room_ + "): " + what);
}

// The object must already be owned by a shared_ptr, because each pending handler holds one to keep
// the connection alive. The callback runs once the join is confirmed, not when the socket
// connects.
void Conn::open(std::function<void()> joined) {
  on_joined_ = std::move(joined);
  auto& socket = ws_.next_layer();
  socket.async_connect(target_.endpoint, [this, self = shared_from_this()](error_code ec) {
    if (ec) fail_here("connect to " + target_.host + " failed: " + ec.message());
    auto& socket = ws_.next_layer();
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) fail_here("cannot disable Nagle's algorithm: " + ec.message());
    ws_.async_handshake(target_.host, target_.target, [this, self](error_code ec) {
      if (ec) fail_here("WebSocket upgrade failed: " + ec.message());
      read_next();
      send_text("{\"action\":\"join\",\"room\":\"" + room_ + "\"}");
    });
  });
}

// Unhandled bytes lie in rbuf_ between rbegin_ and rend_. One read is pending at a time, since the
// next is started from the handler of the last.
void Conn::read_next() {
  // Room for a chunk behind what is already there; handled bytes are
  // dropped from the front first.
  if (rbegin_ == rend_) {
    rbegin_ = rend_ = 0;
  } else if (rbegin_ > 0 && rbuf_.size() - rend_ < read_chunk_) {
    // memmove, because the old and new places of the bytes may overlap.
    std::memmove(rbuf_.data(), rbuf_.data() + rbegin_, rend_ - rbegin_);
    rend_ -= rbegin_;
    rbegin_ = 0;
  }
  // Space can still be short after the move when a large partial frame is held. Resizing keeps the
  // bytes before rend_.
  if (rbuf_.size() - rend_ < read_chunk_) rbuf_.resize(rend_ + read_chunk_);
  auto& socket = ws_.next_layer();
  socket.async_read_some(net::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_),
                         [this, self = shared_from_this()](error_code ec, std::size_t n) {
                           if (ec) {
                             if (!closing_) fail_here("connection lost: " + ec.message());
                             // Closing: the relay may end the stream without
                             // answering our close frame, or before it is sent.
                             read_ended_ = true;
                             // If the close frame has not been started yet, read_ended_ stays set
                             // and the write handler in start_close finishes the job.
                             if (close_started_) finish_close(false);
                             return;
                           }
                           rend_ += n;
                           if (take_frames()) read_next();
                         });
}

// Handles each complete frame in the buffer and leaves a partial one for the next read. Returns
// false once a close frame has arrived, which ends the read loop.
bool Conn::take_frames() {
  while (rend_ - rbegin_ >= 2) {
    const std::uint8_t* p = rbuf_.data() + rbegin_;
    const std::size_t avail = rend_ - rbegin_;
    const bool fin = (p[0] & 0x80) != 0;
    const std::uint8_t opcode = p[0] & 0x0F;
    if ((p[0] & 0x70) != 0) fail_here("frame with reserved bits set");
    if ((p[1] & 0x80) != 0) fail_here("masked frame from the relay");
    std::size_t header = 2;
    std::uint64_t len = p[1] & 0x7F;
    if (len == 126) {
      header = 4;
      if (avail < header) break;
      // Lengths are big-endian: bytes 0x01 0x00 give 256.
      len = (std::uint64_t{p[2]} << 8) | p[3];
    } else if (len == 127) {
      header = 10;
      if (avail < header) break;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
    }
    // Checked before the length is used to size the buffer, so a bad header cannot ask for a huge
    // allocation.
    if (len > MAX_MESSAGE_BYTES) fail_here("frame of " + std::to_string(len) + " bytes");
    const std::size_t total = header + static_cast<std::size_t>(len);
    if (avail < total) {
      // Make sure the whole frame fits once it has arrived.
      if (rbuf_.size() - rbegin_ < total) {
        std::memmove(rbuf_.data(), p, avail);
        rbegin_ = 0;
        rend_ = avail;
        // p and payload pointers are stale after this, hence the break right after. With a
        // 4096-byte chunk, a 100000-byte payload has total 100010 and the buffer becomes 104106
        // bytes.
        rbuf_.resize(total + read_chunk_);
      }
      break;
    }
    const std::uint8_t* payload = p + header;
    // The frame counts as consumed before its handler runs; payload still points into rbuf_, whose
    // bytes stay put until the next read_next.
    rbegin_ += total;
    if (opcode >= 0x8) {
      if (!fin || len > 125) fail_here("malformed control frame");
      // Control frames are dealt with before the fragment checks because they may arrive between
      // the fragments of a message.
      if (opcode == 0x8) return on_message(opcode, payload, len);
      if (opcode == 0x9 || opcode == 0xA) continue;  // no pings are sent; none need answering here
      fail_here("frame with opcode " + std::to_string(opcode));
    }
    if (opcode == 0x0) {
      // A nonzero fragments_opcode_ means a fragmented message is open; it also remembers the
      // type, which continuation frames do not carry.
      if (fragments_opcode_ == 0) fail_here("continuation frame outside a message");
      fragments_.insert(fragments_.end(), payload, payload + len);
      if (fragments_.size() > MAX_MESSAGE_BYTES) fail_here("message over " + std::to_string(MAX_MESSAGE_BYTES) + " bytes");
      if (fin) {
        std::uint8_t whole = fragments_opcode_;
        fragments_opcode_ = 0;
        if (!on_message(whole, fragments_.data(), fragments_.size())) return false;
        fragments_.clear();
      }
      continue;
    }
    if (opcode != 0x1 && opcode != 0x2) fail_here("frame with opcode " + std::to_string(opcode));
    if (fragments_opcode_ != 0) fail_here("new message inside a fragmented one");
    if (fin) {
      // An unfragmented message is passed on straight from the read buffer, without a copy.
      if (!on_message(opcode, payload, len)) return false;
    } else {
      fragments_opcode_ = opcode;
      fragments_.assign(payload, payload + len);
    }
  }
  return true;
}

// Gets opcode 1, 2 or 8, as take_frames has rejected the others. The data is borrowed for the
// duration of the call.
bool Conn::on_message(std::uint8_t opcode, const std::uint8_t* data, std::size_t size) {
  if (opcode == 0x8) {
    if (!closing_) fail_here("the relay closed the connection");
    read_ended_ = true;
    if (close_started_) finish_close(true);
    return false;
  }
  if (opcode == 0x1) {
    on_text(std::string_view(reinterpret_cast<const char*>(data), size));
  } else {
    if (!joined_) fail_here("binary message of " + std::to_string(size) + " bytes before the joined reply");
    on_binary(data, size);
  }
  return true;
}

void Conn::on_text(std::string_view text) {
  error_code ec;
  json::value value = json::parse(text, ec);
  const json::object* object = ec ? nullptr : value.if_object();
  const json::value* action_value = object ? object->if_contains("action") : nullptr;
  const json::string* action = action_value ? action_value->if_string() : nullptr;
  if (!action) fail_here("unexpected text message " + quoted(text));

  // Join notices of other devices: their counts reflect the other device's
  // view and may arrive in any order, before or after our own joined.
  if (*action == "peer_joined" || *action == "peer_left") {
    if (*action == "peer_joined") {
      const json::value* members_value = object->if_contains("members");
      const std::int64_t* members = members_value ? members_value->if_int64() : nullptr;
      // Keeping the maximum makes late notices harmless: counts of 3 and then 2 leave 3. A
      // peer_left does not lower it.
      if (members && *members > 0) members_seen_ = std::max<std::uint64_t>(members_seen_, *members);
      if (joined_ && on_joined_ && members_seen_ >= room_size_) {
        // Moved out and cleared before the call, so a further notice cannot run it again.
        auto done = std::move(on_joined_);
        on_joined_ = nullptr;
        done();
      }
    }
    return;
  }

  if (*action == "joined") {
    if (joined_) fail_here("a second joined reply " + quoted(text));
    const json::value* members_value = object->if_contains("members");
    const json::value* role_value = object->if_contains("role");
    const std::int64_t* members = members_value ? members_value->if_int64() : nullptr;
    const json::string* role = role_value ? role_value->if_string() : nullptr;
    // The role must agree with the count: "first" goes with exactly 1 member and "member" with 2
    // or more.
    if (!members || !role || *members < 1 || (*role != "first" && *role != "member") ||
        (*role == "first") != (*members == 1)) {
      fail_here("malformed joined reply " + quoted(text));
    }
    if (static_cast<std::uint64_t>(*members) > room_size_) {
      fail_here("joined reply counts " + std::to_string(*members) + " members, but this run puts only " +
                std::to_string(room_size_) + " into the room (is another client in it?)");
    }
    joined_ = true;
    joined_count.fetch_add(1, std::memory_order_relaxed);
    members_seen_ = std::max<std::uint64_t>(members_seen_, static_cast<std::uint64_t>(*members));
    if (await_room_ && members_seen_ < room_size_) return;  // a peer_joined completes it
    auto done = std::move(on_joined_);
    on_joined_ = nullptr;
    if (done) done();
    return;
  }

  if (*action == "pong" && on_pong_) {
    auto done = std::move(on_pong_);
    on_pong_ = nullptr;
    done();
    return;
  }
  fail_here("unexpected text message " + quoted(text));
}

void Conn::send_text(std::string text) {
  texts_.push_back(std::move(text));
  kick_writes();
}

// Picks the next write: queued texts first, then the close, then binary messages. It returns at
// once while a write is in flight, and that write's handler calls it again.
void Conn::kick_writes() {
  if (writing_ || close_started_) return;
  if (!texts_.empty()) {
    writing_ = true;
    ws_.text(true);
    // The write refers to the string inside texts_, so it is removed only in the handler.
    ws_.async_write(net::buffer(texts_.front()), [this, self = shared_from_this()](error_code ec, std::size_t) {
      writing_ = false;
      if (ec) fail_here("write failed: " + ec.message());
      texts_.pop_front();
      kick_writes();
    });
    return;
  }
  if (closing_) {
    start_close();
    return;
  }
  write_buffer_.clear();
  std::size_t count = 0;
  // The size is tested before each message is added, so the last one may take the batch past the
  // limit.
  while (write_buffer_.size() < BATCH_BYTES && next_binary(out_)) {
    encode_binary(out_);
    ++count;
  }
  // With nothing to send, writing goes idle until something calls kick_writes again.
  if (count == 0) return;
  writing_ = true;
  net::async_write(ws_.next_layer(), net::buffer(write_buffer_),
                   [this, count, self = shared_from_this()](error_code ec, std::size_t) {
                     writing_ = false;
                     if (ec) fail_here("write failed: " + ec.message());
                     on_binary_written(count);
                     kick_writes();
                   });
}

// Appends one message to write_buffer_ as masked frames. A 2.5 MiB message becomes three, with
// first bytes 0x02, 0x00 and 0x80; the do-while gives an empty message one frame too.
void Conn::encode_binary(const std::array<net::const_buffer, 2>& message) {
  const std::size_t total = message[0].size() + message[1].size();
  std::uint8_t key[4];
  std::memcpy(key, &mask_key_, 4);
  std::size_t done = 0;
  do {
    const std::size_t n = std::min(total - done, FRAGMENT_BYTES);
    const bool first = done == 0;
    const bool last = done + n == total;
    // FIN and opcode (binary, or continuation after the first fragment).
    write_buffer_.push_back(static_cast<std::uint8_t>((last ? 0x80 : 0x00) | (first ? 0x02 : 0x00)));
    // 125 bytes fit in the length byte itself; 1000 bytes are written as 0xFE 0x03 0xE8.
    if (n < 126) {
      write_buffer_.push_back(static_cast<std::uint8_t>(0x80 | n));
    } else if (n < 65536) {
      write_buffer_.push_back(0x80 | 126);
      write_buffer_.push_back(static_cast<std::uint8_t>(n >> 8));
      write_buffer_.push_back(static_cast<std::uint8_t>(n));
    } else {
      write_buffer_.push_back(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) write_buffer_.push_back(static_cast<std::uint8_t>(n >> shift));
    }
    write_buffer_.insert(write_buffer_.end(), key, key + 4);
    // Copy this fragment's bytes from the two buffers, then mask in place.
    std::size_t start = write_buffer_.size();
    write_buffer_.resize(start + n);
    // Taken after the resize, which may have moved the storage.
    std::uint8_t* dst = write_buffer_.data() + start;
    std::size_t offset = 0;  // where the current buffer starts in the message
    for (const net::const_buffer& b : message) {
      // The overlap of this fragment with this buffer, in message positions. With buffers of 16
      // and 2000000 bytes, the second fragment starts at 1048576: the first buffer gives lo > hi
      // and is skipped, the second is read from its byte 1048560.
      std::size_t lo = std::max(done, offset), hi = std::min(done + n, offset + b.size());
      if (lo < hi) std::memcpy(dst + (lo - done), static_cast<const std::uint8_t*>(b.data()) + (lo - offset), hi - lo);
      offset += b.size();
    }
    std::uint64_t key8;
    std::memcpy(&key8, key, 4);
    std::memcpy(reinterpret_cast<std::uint8_t*>(&key8) + 4, key, 4);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t v;
      std::memcpy(&v, dst + i, 8);
      v ^= key8;
      std::memcpy(dst + i, &v, 8);
    }
    // i is a multiple of 8 here, so the key stays in step: for 13 bytes, the last five use key
    // bytes 0, 1, 2, 3, 0.
    for (; i < n; ++i) dst[i] ^= key[i % 4];
    done += n;
  } while (done < total);
}

// There is one slot for the callback, so wait for the pong before calling this again.
void Conn::ping_barrier(std::function<void()> done) {
  on_pong_ = std::move(done);
  send_text("{\"action\":\"ping\"}");
}

void Conn::close(std::function<void()> done) {
  on_closed_ = std::move(done);
  // From here no new binary messages are fetched, but texts already queued still go out before the
  // close frame.
  closing_ = true;
  kick_writes();
}

void Conn::start_close() {
  // Stops kick_writes from starting any write after the close frame.
  close_started_ = true;
  // A masked close frame with the code 1000.
  std::uint8_t key[4];
  std::memcpy(key, &mask_key_, 4);
  // The frame is a member so that its bytes outlive this call while the write is pending.
  close_frame_ = {0x88, 0x82, key[0], key[1], key[2], key[3], static_cast<std::uint8_t>(0x03 ^ key[0]),
                  static_cast<std::uint8_t>(0xE8 ^ key[1])};
  net::async_write(ws_.next_layer(), net::buffer(close_frame_),
                   [this, self = shared_from_this()](error_code, std::size_t) {
                     // Reading ended before our close went out: the relay's
                     // own close or the end of the stream came first.
                     if (read_ended_) finish_close(false);
                   });
}

// The closing handshake is over: with the relay's close frame, or (not
// clean) with the end of the stream. The relay need not answer a close before
// it drops the connection, so that is no fault of the relay's; it is counted,
// not fatal.
void Conn::finish_close(bool clean) {
  // Both the read side and the close frame's write handler can get here; the first to arrive
  // decides whether the close counts as clean.
  if (close_finished_) return;
  close_finished_ = true;
  if (!clean) unclean_closes.fetch_add(1, std::memory_order_relaxed);
  error_code ignored;
  ws_.next_layer().close(ignored);
  auto done = std::move(on_closed_);
  on_closed_ = nullptr;
  if (done) done();
}

std::atomic<std::uint64_t> Conn::unclean_closes{0};
std::atomic<std::uint64_t> Conn::joined_count{0};

}  // namespace pendra_bench
