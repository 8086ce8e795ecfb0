#pragma once
// One client connection to the relay: TCP connect (Nagle off), WebSocket
// upgrade, join of one room, then a read loop that hands binary messages to
// the scenario and checks every text message, a serialised write queue, a
// ping barrier and the closing handshake.
//
// Binary messages bypass Beast's writer: as many as the scenario offers at
// the moment (up to about 64 KiB) are framed and masked into one buffer and
// written with one system call, so a sender with a window of frames costs
// far less than the relay it drives. Messages over 1 MiB go out in 1 MiB
// fragments (the relay refuses single frames over 16 MiB). Text messages go
// through Beast, never while a binary write is under way.
//
// Reading bypasses Beast too, after the upgrade: the socket is read in large
// chunks and the relay's frames (unmasked, possibly fragmented) are parsed
// here, each whole message handed on straight from the read buffer. Beast's
// reader costs several posted completions per message, which made the
// client, not the relay, the bottleneck of the small-frame scenarios. The
// closing handshake is ours as well: a masked close frame, then reading until
// the relay's close frame or the end of the stream.
//
// Every operation of a connection runs on its own io_context (one thread),
// so its members need no locking. Objects are held by shared_ptr and every
// pending handler keeps its connection alive.
//
// Text messages: while joining, the device's own {"action":"joined",...} is
// awaited; peer_joined and peer_left (which may arrive before it, and carry
// counts from the other device's view) are ignored at every stage. A pong is
// accepted only while a ping barrier is pending. Anything else fails the run.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace pendra_bench {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace websocket = boost::beast::websocket;

struct Target {
  tcp::endpoint endpoint;
  std::string host;    // Host header
  std::string target;  // request path, "/ws"
};

// Largest message the client accepts; the relay forwards up to 64 MiB.
inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{128} << 20;

struct ConnSettings {
  std::size_t read_buffer_bytes = 64 * 1024;   // the most one socket read takes (at least 4 KiB)
  std::size_t write_buffer_bytes = 4096;       // Beast's masking buffer (texts, close)
  // Count as joined only once the room is complete as this device sees it
  // (its joined reply or a later peer_joined counts every member), as a
  // device waits to hear of its peer before it sends. Needed when a room's
  // members are on two nodes: a node may answer a join before it has heard
  // of the members on the other node, and frames sent meanwhile reach
  // nobody (the relay logs them as not forwarded).
  bool await_room = false;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(net::io_context& ctx, const Target& target, std::uint32_t id, std::string room, std::size_t room_size,
       const ConnSettings& settings);
  virtual ~Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  std::uint32_t id() const { return id_; }
  const std::string& room() const { return room_; }
  net::io_context& context() { return ctx_; }

  // Each of these must be called on the connection's own context (post it).
  // Connects, upgrades, sends the join and calls `joined` once the joined
  // reply has come; keeps reading from then on.
  void open(std::function<void()> joined);
  // Sends a ping and calls `done` when the pong arrives. Frames that arrive
  // before it are still checked, so a pong after the last expected frame
  // proves that nothing else was on its way.
  void ping_barrier(std::function<void()> done);
  // Finishes pending writes, then runs the closing handshake and calls `done`.
  void close(std::function<void()> done);

  // Starts writing whatever next_binary() offers, if no write is under way.
  void kick_writes();

  // Closing handshakes that ended with an error (the relay dropped the
  // connection without answering the close).
  static std::atomic<std::uint64_t> unclean_closes;
  // Connections that have had their joined reply, over the whole run.
  static std::atomic<std::uint64_t> joined_count;

 protected:
  // A binary message arrived (after the join).
  virtual void on_binary(const std::uint8_t* data, std::size_t size) = 0;
  // The next binary message to write, if there is one now: its bytes are the
  // two buffers one after the other (copied at once). Called repeatedly to
  // fill one write.
  virtual bool next_binary(std::array<net::const_buffer, 2>& out) = 0;
  // `count` messages that next_binary() offered have been written.
  virtual void on_binary_written(std::size_t count) { (void)count; }

  // Fails the run with this connection named in the message.
  [[noreturn]] void fail_here(const std::string& what) const;

 private:
  void read_next();
  // Handles every whole frame in the read buffer; false once the connection
  // is over (the relay's close frame).
  bool take_frames();
  // A whole message of the relay's: text, binary or close.
  bool on_message(std::uint8_t opcode, const std::uint8_t* data, std::size_t size);
  void on_text(std::string_view text);
  void finish_close(bool clean);
  void send_text(std::string text);
  void start_close();
  // Appends one client-to-server binary message, framed and masked.
  void encode_binary(const std::array<net::const_buffer, 2>& message);

  net::io_context& ctx_;
  const Target& target_;
  std::uint32_t id_;
  std::string room_;
  std::size_t room_size_;
  bool await_room_;
  std::uint64_t members_seen_ = 0;  // the most members a joined or peer_joined counted
  websocket::stream<tcp::socket> ws_;  // the upgrade and the text messages
  // Bytes read from the relay: rbuf_[rbegin_, rend_) is not handled yet.
  std::vector<std::uint8_t> rbuf_;
  std::size_t rbegin_ = 0, rend_ = 0;
  std::size_t read_chunk_;
  // A message the relay sent in several frames, while it is assembled.
  std::vector<std::uint8_t> fragments_;
  std::uint8_t fragments_opcode_ = 0;  // 0: none under way

  bool joined_ = false;
  bool writing_ = false;
  bool closing_ = false;  // close() called: read errors are expected now
  bool close_started_ = false;
  bool close_finished_ = false;
  bool read_ended_ = false;  // the relay's close frame or the end of the stream
  std::deque<std::string> texts_;
  std::array<net::const_buffer, 2> out_{};
  std::vector<std::uint8_t> write_buffer_;  // framed binary messages of one write
  std::uint32_t mask_key_;
  std::array<std::uint8_t, 8> close_frame_{};
  std::function<void()> on_joined_;
  std::function<void()> on_pong_;
  std::function<void()> on_closed_;
};

}  // namespace pendra_bench
