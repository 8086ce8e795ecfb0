/*
 * Plans a random run from a seed, drives it as WebSocket clients against a deployment and fills a
 * history for the checker. run_workload() draws one Plan per device, connects the clients while
 * still single-threaded, then hands them to an event loop thread and injects the fault from its
 * own thread. Each Client chains its work through callbacks: join, the joined reply, then frames
 * until it leaves or the active stretch ends. All clients write into one History through Shared,
 * so the caller reads it only after the loop thread is joined. The nodes' logs are read last,
 * since they are matched against recorded ports and the end time.
 */
#include "tests/e2e/history_workload.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "tests/e2e/harness.h"

namespace pendra::test {
namespace {

using history::Got;
using history::Ms;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBigFrame = 64u << 20;  // the largest message a device may send

// Bytes 1 and 2 hold the device index, high byte first, so device 258 gets 0x01 0x02 there.
// Indexes up to 65535 give distinct identities, and the leading 0xA0 keeps them all apart from
// kNobody.
std::string identity_of(int device) {
  std::string id(32, '\x5a');
  id[0] = static_cast<char>(0xA0);
  id[1] = static_cast<char>(device >> 8);
  id[2] = static_cast<char>(device & 0xff);
  return id;
}
const std::string kNobody(32, '\xee');  // an identity no device announces

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Two consecutive frames of one sender get different letters, so bytes of one spliced into the
// other show up. Sender 3, seq 4 gives 25, which is 'z'.
char filler(int sender, int seq) { return static_cast<char>('a' + (sender * 7 + seq) % 26); }

// kind, [32-byte target,] "h<sender> <seq> <size>|", filler up to `size`
// (at least 100, which the head never reaches): the receiver can tell which
// frame it holds and whether it is whole.
std::string make_frame(std::uint8_t kind, const std::string* target, int sender, int seq, std::size_t size) {
  // The size counts the whole message, kind byte and target included. For sender 3, seq 4, size
  // 100 and no target, the kind byte and "h3 4 100|" take 10 bytes, and 90 times 'z' follows.
  std::string out(1, static_cast<char>(kind));
  if (target != nullptr) out += *target;
  char head[64];
  std::snprintf(head, sizeof head, "h%d %d %zu|", sender, seq, size);
  out += head;
  if (out.size() < size) out.append(size - out.size(), filler(sender, seq));
  return out;
}

// Reads a frame back; false when it is not one of make_frame()'s or damaged.
bool read_frame(const std::string& bytes, int& sender, int& seq) {
  if (bytes.empty()) return false;
  // A directed frame (0x03) still carries its 32-byte target when it arrives, so the head starts
  // at 33 instead of 1.
  std::size_t at = bytes[0] == 0x03 ? 33 : 1;
  if (bytes.size() <= at) return false;
  std::size_t size = 0;
  int used = 0;
  // sscanf does not count %n in its result, and sets it only once the '|' has matched. A zero in
  // used therefore means the head was cut short even though three numbers were read.
  if (std::sscanf(bytes.c_str() + at, "h%d %d %zu|%n", &sender, &seq, &size, &used) != 3 || used == 0) return false;
  if (bytes.size() != size) return false;
  char fill = filler(sender, seq);
  for (std::size_t i = at + static_cast<std::size_t>(used); i < bytes.size(); ++i) {
    if (bytes[i] != fill) return false;
  }
  return true;
}

history::Received classify_text(const std::string& text, Ms at) {
  history::Received r;
  r.at = at;
  r.text = text;
  int members = 0, used = 0;
  char role[8] = {};
  // The %n offset must equal the text's length, so a reply with anything after the closing brace
  // is not accepted as this kind. The width 6 fits "member" and leaves room for the terminator in
  // role. Text that matches no branch keeps the default kind, with its text and time recorded.
  if (std::sscanf(text.c_str(), R"({"action":"joined","members":%d,"role":"%6[a-z]"}%n)", &members, role, &used) == 2 &&
      static_cast<std::size_t>(used) == text.size() && (std::string(role) == "first" || std::string(role) == "member")) {
    r.kind = Got::kJoined;
    r.members = members;
    r.first = std::string(role) == "first";
  } else if (std::sscanf(text.c_str(), R"({"action":"peer_joined","members":%d}%n)", &members, &used) == 1 &&
             static_cast<std::size_t>(used) == text.size()) {
    r.kind = Got::kPeerJoined;
    r.members = members;
  } else if (text == PEER_LEFT_JSON) {
    r.kind = Got::kPeerLeft;
  } else if (text == R"({"action":"pong"})") {
    r.kind = Got::kPong;
  }
  return r;
}

struct Plan {
  int node = 0;
  std::string room;
  Ms join_at = 0;
  Ms leave_at = -1;  // -1: stays
  bool drop = false;  // leaves without a close frame
  bool announce = false;
  std::vector<Ms> big_frames;  // when it sends a 64 MiB frame
};

// What all clients and run_workload() have in common. It is filled before the loop thread starts;
// from then until that thread is joined, everything but start and the clock is touched on the loop
// only.
struct Shared {
  Clock::time_point start;
  Ms active = 0;
  bool stopped = false;  // recording has ended
  history::History* h = nullptr;
  std::mt19937_64 rng;
  // Indexed by room number. It also lists devices that join late or have already left, so a
  // directed frame may name someone who is not in the room at that moment.
  std::vector<std::vector<int>> room_devices;  // planned members, for directed targets
  Ms now() const { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }
};

// One device: a WebSocket on the shared event loop, its writes queued, its
// reads recorded.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(net::io_context& ioc, Shared& shared, int index, Plan plan)
      : shared_(shared), index_(index), plan_(std::move(plan)), ws_(ioc), timer_(ioc) {}

  // Blocking, and called before the loop thread exists, so connection time does not eat into the
  // planned schedule.
  void connect(std::uint16_t port) {
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // Kept now because a closed socket can no longer report its endpoint, and read_logs() needs
    // the port after stop().
    local_port_ = ws_.next_layer().local_endpoint().port();
    // Beast's default message limit is below a 64 MiB frame; without this the read would fail and
    // look like a lost connection.
    ws_.read_message_max(kBigFrame + 1024);
    ws_.handshake("127.0.0.1", "/ws");
  }

  // The read is pending before the join goes out, and one read stays pending until the connection
  // fails. That keeps ioc.run() from returning early.
  void start() {
    read();
    at(plan_.join_at, [self = shared_from_this()] { self->join(); });
  }

  std::uint16_t local_port() const { return local_port_; }

  // Closing the socket makes the pending read complete with an error, which releases the last
  // handlers holding this client and lets ioc.run() return. Must run on the loop thread.
  void stop() {
    error_code ec;
    timer_.cancel();
    ws_.next_layer().close(ec);
  }

 private:
  // Looked up by index on each use; the devices vector has its full size before the first client
  // starts.
  history::Device& rec() { return shared_.h->devices[static_cast<std::size_t>(index_)]; }

  template <class F>
  void at(Ms when, F f) {
    // There is one timer per client, so setting a new time cancels a wait still pending, and its
    // handler then sees an error and does nothing. A client thus has at most one planned action. A
    // time already past fires at once.
    timer_.expires_at(shared_.start + std::chrono::microseconds(static_cast<std::int64_t>(when * 1000)));
    timer_.async_wait([f = std::move(f)](error_code ec) {
      if (!ec) f();
    });
  }

  // Beast allows one write at a time on a stream, so messages queue here and writing_ tells
  // whether a chain of write_next() calls is already emptying the queue. Null bytes ask for the
  // close, in order after what was queued before it.
  void send(bool binary, std::shared_ptr<const std::string> bytes) {
    out_.push_back({binary, std::move(bytes)});
    if (!writing_) write_next();
  }
  void write_next() {
    if (out_.empty() || gone_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto item = out_.front();
    out_.pop_front();
    // writing_ stays true from here on, so anything sent later is queued but never written after
    // the close frame.
    if (!item.bytes) {  // the close
      ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](error_code) { self->gone_ = true; });
      return;
    }
    ws_.binary(item.binary);
    // The handler captures item to keep the shared bytes alive until the write ends, as
    // net::buffer() only points at them.
    ws_.async_write(net::buffer(*item.bytes), [self = shared_from_this(), item](error_code ec, std::size_t) {
      if (ec) {
        self->gone_ = true;
        return;
      }
      self->write_next();
    });
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
  }
  void on_read(error_code ec) {
    // Taken before the payload is copied and checked, so the work on a 64 MiB frame does not shift
    // its arrival time.
    Ms t = shared_.now();
    if (ec) {
      gone_ = true;
      // Its node went away, or it closed itself: it hears nothing more.
      if (!shared_.stopped && rec().left_at < 0 && rec().join_sent >= 0) rec().left_at = t;
      timer_.cancel();
      return;
    }
    std::string data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    bool binary = ws_.got_binary();
    // After leave() the client keeps reading but records nothing, so what arrives while the close
    // is under way is not held against the node.
    if (!shared_.stopped && !left_) record(binary, std::move(data), t);
    read();
  }

  void record(bool binary, std::string data, Ms t) {
    history::Received r;
    if (binary) {
      r.at = t;
      if (read_frame(data, r.sender, r.seq)) {
        r.kind = Got::kFrame;
      } else {
        r.kind = Got::kOther;
        r.text = "a damaged frame of " + std::to_string(data.size()) + " bytes";
      }
    } else {
      r = classify_text(data, t);
    }
    // joined() sends the ping right behind the announcement on the same connection, so the first
    // pong marks the time by which the identity counts as known. Pongs are not kept among the
    // received messages.
    if (r.kind == Got::kPong) {
      if (rec().announce_sent >= 0 && rec().identified_at < 0) rec().identified_at = t;
      return;
    }
    rec().got.push_back(r);
    // Only the first joined reply starts the device's activity; a repeated one is still recorded,
    // for the checker to judge.
    if (r.kind == Got::kJoined && rec().joined_at < 0) {
      rec().joined_at = t;
      joined();
    }
  }

  void join() {
    if (gone_) return;
    // Stamped when queued, so the recorded time is never later than the moment the node could see
    // the join.
    rec().join_sent = shared_.now();
    send(false, std::make_shared<const std::string>(join_json(plan_.room)));
  }

  void joined() {
    if (plan_.announce) {
      rec().announce_sent = shared_.now();
      send(false, std::make_shared<const std::string>(announce_json(hex(identity_of(index_)))));
      send(false, std::make_shared<const std::string>(R"({"action":"ping"})"));
    }
    next_action();
  }

  // The next frame, big frame or leave, whichever is due first.
  void next_action() {
    // Draws a gap of 100 to 500 ms, then lets an earlier big frame or leave take its place. At
    // 1000 with a gap of 300, a leave planned for 1200 wins over the frame at 1300. A big frame
    // planned for 800 is overdue and goes at 1000.
    if (gone_ || left_) return;
    std::uniform_real_distribution<double> gap(100, 500);
    Ms t = shared_.now() + gap(shared_.rng);
    bool big = !plan_.big_frames.empty() && plan_.big_frames.front() <= t;
    if (big) t = std::max(shared_.now(), plan_.big_frames.front());
    bool leave = plan_.leave_at >= 0 && plan_.leave_at <= t;
    if (leave) t = plan_.leave_at;
    // Frames stop at the end of the active stretch, while a leave that is due is still carried
    // out.
    if (!leave && t > shared_.active) return;
    at(t, [self = shared_from_this(), leave, big] {
      if (leave) {
        self->leave();
      } else {
        if (big) self->plan_.big_frames.erase(self->plan_.big_frames.begin());
        self->send_frame(big);
        self->next_action();
      }
    });
  }

  void send_frame(bool big) {
    if (gone_ || left_) return;
    auto& rng = shared_.rng;
    // One draw in four gives kind 0x01, two give 0x02 and one gives a directed 0x03. A big frame
    // that draws 3 goes out as 0x02, so it is never directed.
    int pick = std::uniform_int_distribution<int>(0, 3)(rng);
    history::Sent s;
    s.sender = index_;
    s.seq = seq_++;
    std::string target;
    std::uint8_t kind = pick == 0 ? 0x01 : 0x02;
    if (pick == 3 && !big) {
      kind = 0x03;
      s.directed = true;
      const auto& mates = shared_.room_devices[static_cast<std::size_t>(room_index_of(plan_.room))];
      // The upper bound is inclusive on purpose: the extra value stands for nobody. In a room
      // planned for 10 devices, 0 to 9 pick one of them, possibly the sender itself, and 10 gives
      // target -1 with the kNobody identity.
      int choice = std::uniform_int_distribution<int>(0, static_cast<int>(mates.size()))(rng);
      s.target = choice == static_cast<int>(mates.size()) ? -1 : mates[static_cast<std::size_t>(choice)];
      target = s.target < 0 ? kNobody : identity_of(s.target);
    }
    std::size_t size = big ? kBigFrame : std::uniform_int_distribution<std::size_t>(100, 400)(rng);
    auto bytes = std::make_shared<const std::string>(make_frame(kind, s.directed ? &target : nullptr, index_, s.seq, size));
    // The frame enters the history before it is queued, so no receiver can record a frame whose
    // sending is not yet known.
    s.at = shared_.now();
    s.size = bytes->size();
    shared_.h->frames.push_back(s);
    send(true, std::move(bytes));
  }

  void leave() {
    if (gone_ || left_) return;
    // Set before the connection ends, so that recording stops and no further action is planned. A
    // drop closes the TCP socket at once and abandons queued writes; an orderly leave queues its
    // close behind them.
    left_ = true;
    rec().left_at = shared_.now();
    if (plan_.drop) {
      gone_ = true;
      error_code ec;
      ws_.next_layer().close(ec);
    } else {
      send(false, nullptr);
    }
  }

  // Inverse of the "1000 + room" code in run_workload(): "1003" gives 3. It holds for at most 100
  // rooms, since 1100 would map back to 0.
  static int room_index_of(const std::string& room) { return std::stoi(room) % 100; }

  struct Out {
    bool binary;
    std::shared_ptr<const std::string> bytes;  // null: the close
  };

  Shared& shared_;
  int index_;
  Plan plan_;
  websocket::stream<tcp::socket> ws_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::deque<Out> out_;
  bool writing_ = false;
  bool gone_ = false;  // the connection is over
  bool left_ = false;  // it chose to leave
  int seq_ = 0;
  std::uint16_t local_port_ = 0;
};

// "[YYYY-MM-DD HH:MM:SS] ..." to milliseconds since `start` (the stamp's
// second begins then); nullopt without a stamp.
std::optional<Ms> stamp_ms(const std::string& line, std::chrono::system_clock::time_point start) {
  // The stamp is read as local time, and tm_isdst = -1 leaves daylight saving to mktime(). Whole
  // seconds make the result up to a second early: if the run starts 0.7 s into a second, an event
  // 1500 ms later is stamped 1300 ms.
  std::tm tm{};
  if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::from_time_t(t) - start).count();
}

// Declared outages and logged losses, from the nodes' logs. `ports`: each
// device's local port, by which its node's opening line names it.
void read_logs(Deployment& d, std::chrono::system_clock::time_point start, const std::vector<std::uint16_t>& ports,
               history::History& h, std::string& logs) {
  for (std::size_t k = 0; k < d.node_count(); ++k) {
    bool is_down = false;
    Ms down = 0;
    // Rebuilt for each node, because connection numbers are matched only within one node's log.
    std::map<long, int> device_of;  // the node's connection number to device
    for (const auto& body : d.node(k).log_lines()) {
      long conn = 0;
      unsigned port = 0;
      if (std::sscanf(body.c_str(), "#%ld 连接建立 来源=127.0.0.1:%u", &conn, &port) == 2) {
        for (std::size_t i = 0; i < ports.size(); ++i) {
          // The node is compared as well as the port, since two connections to different nodes may
          // share a local port number.
          if (ports[i] == port && h.devices[i].node == static_cast<int>(k)) device_of[conn] = static_cast<int>(i);
        }
      }
      // "#N 广播数据帧 房间=10** 字节数=S ...，发往其他节点失败，已丢弃"
      std::size_t size = 0;
      auto at = body.find("字节数=");
      if (body.find("发往其他节点失败") != std::string::npos && at != std::string::npos &&
          std::sscanf(body.c_str(), "#%ld", &conn) == 1 && std::sscanf(body.c_str() + at, "字节数=%zu", &size) == 1) {
        auto it = device_of.find(conn);
        if (it != device_of.end()) h.devices[static_cast<std::size_t>(it->second)].dropped_sizes.push_back(size);
      }
    }
    for (const auto& line : d.node(k).stderr_lines()) {
      auto t = stamp_ms(line, start);
      if (!t) continue;
      bool lost_in_line = false;
      if (line.find("Redis 连接已断开") != std::string::npos) {
        // Repeated disconnect lines keep the first time, so one outage spans them all.
        if (!is_down) down = *t;
        is_down = true;
      } else if (line.find("Redis 连接已恢复") != std::string::npos && is_down) {
        // The extra second makes up for the stamp's rounding, so the outage is not recorded as
        // ending before it really did.
        h.outages.push_back({static_cast<int>(k), down, *t + 1000});
        is_down = false;
      }
      auto unsent = line.find("未送达的跨节点数据帧=");
      // Only the first digit after the label is compared: a count of 0 is no loss, 12 is one.
      // However many signs of loss a line carries, it adds one to logged_losses.
      if (unsent != std::string::npos && line.compare(unsent + std::string("未送达的跨节点数据帧=").size(), 1, "0") != 0) {
        lost_in_line = true;
      }
      if (line.find("已丢弃") != std::string::npos || line.find("已丢失") != std::string::npos) lost_in_line = true;
      if (lost_in_line) ++h.logged_losses;
    }
    // A link still down at the end of the log counts as down until after recording ended, which is
    // why h.end must be set before this runs.
    if (is_down) h.outages.push_back({static_cast<int>(k), down, h.end + 1000});
  }
  logs = d.describe_logs();
}

// Tells Redis to write its snapshot (SAVE answers "+OK").
void save_snapshot(std::uint16_t port) {
  RawClient client(port);
  client.send("SAVE\r\n");
  // Waits for the five bytes "+OK\r\n". SAVE answers only once the snapshot is written, so the
  // caller may kill Redis right after this returns.
  client.read_bytes(5, std::chrono::seconds(5));
}

}  // namespace

// The names become the suffixes of the parameterized tests, where GoogleTest accepts only letters,
// digits and underscores.
const char* fault_name(Fault fault) {
  switch (fault) {
    case Fault::kNone: return "NoFault";
    case Fault::kDelay: return "RepliesDelayed200ms";
    case Fault::kPause: return "RedisPaused2900ms";
    case Fault::kSubscriberStop: return "SubscriberSilentlyStopped";
    case Fault::kSnapshotRestart: return "RedisRestartedFromSnapshot";
    case Fault::kNodeKill: return "NodeKilled";
    case Fault::kThrottle: return "Throttled20MBps64MiBFrames";
  }
  return "?";
}

WorkloadRun run_workload(const WorkloadOptions& o) {
  WorkloadRun run;
  history::History& h = run.history;
  Ms active = o.active_ms;
  // With the default 4000 ms the fault strikes at 1200 ms, while the first devices are still
  // joining (up to 1600 ms) and before the late ones begin (2000 ms).
  Ms fault_at = active * 0.3;
  Ms final_wait = 3000;
  run.check.settle = 3000;
  switch (o.fault) {
    case Fault::kPause: final_wait = 4000, run.check.settle = 4500; break;
    case Fault::kSubscriberStop: final_wait = 8000, run.check.settle = 4000; break;
    case Fault::kSnapshotRestart: final_wait = 8000, run.check.settle = 4000; break;
    case Fault::kNodeKill: final_wait = 11000, run.check.settle = 4000; break;
    case Fault::kThrottle: final_wait = 14000, run.check.settle = 16000; break;
    default: break;
  }

  Deployment d(Topology::Cluster3, /*proxied=*/true);
  // Delay and throttle are set before any client connects and last the whole run; the other faults
  // are injected once, at fault_at.
  if (o.fault == Fault::kDelay) {
    for (std::size_t k = 0; k < 3; ++k) d.proxy(k)->delay_replies(std::chrono::milliseconds(200));
  }
  if (o.fault == Fault::kThrottle) {
    for (std::size_t k = 0; k < 3; ++k) d.proxy(k)->throttle(20'000'000);
  }

  Shared shared;
  shared.h = &h;
  shared.active = active;
  shared.rng.seed(o.seed);
  // Plans have a generator of their own, so they depend on the seed and options alone. shared.rng
  // is drawn from in the order events happen to arrive, which varies from run to run.
  std::mt19937_64 plan_rng(o.seed * 7919 + 17);
  std::uniform_real_distribution<double> unit(0, 1);
  // For 60 devices this adds 10 late ones, numbered after the others; there is at least one even
  // in a tiny run.
  int late = std::max(1, o.devices / 6);
  int total = o.devices + late;
  shared.room_devices.resize(static_cast<std::size_t>(o.rooms));
  std::vector<Plan> plans;
  for (int i = 0; i < total; ++i) {
    Plan p;
    int room = static_cast<int>(plan_rng() % static_cast<std::uint64_t>(o.rooms));
    p.room = std::to_string(1000 + room);  // 1000 + room: the room's index is code % 100
    p.node = static_cast<int>(plan_rng() % 3);
    p.join_at = i < o.devices ? unit(plan_rng) * active * 0.4 : active * (0.5 + 0.3 * unit(plan_rng));
    if (i < o.devices && unit(plan_rng) < 0.35) {
      // Stays at least 300 ms: joining at 1000 of 4000 with a draw of 0.5 gives 1000 + 300 + 0.5 *
      // 2700 = 2650. The max() keeps the random part from going negative in a very short run.
      p.leave_at = p.join_at + 300 + unit(plan_rng) * std::max(0.0, active - p.join_at - 300);
      p.drop = unit(plan_rng) < 1.0 / 3;
    }
    p.announce = unit(plan_rng) < 0.75;
    // The overrides come after device 0's draws, so the same seed gives the other devices the same
    // plans under every fault.
    if (o.fault == Fault::kThrottle && i == 0) {
      // One device that stays sends the two big frames into a room split
      // over the nodes.
      p.join_at = 0;
      p.leave_at = -1;
      p.node = 0;
      // One at a fifth of the way, then one every 20 s: each crosses the
      // throttled link once per receiving node, some 7 s at 20 MB/s.
      for (Ms t = active * 0.2; t < active; t += 20000) p.big_frames.push_back(t);
    }
    shared.room_devices[static_cast<std::size_t>(room)].push_back(i);
    plans.push_back(p);
  }
  h.devices.resize(static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) {
    h.devices[static_cast<std::size_t>(i)].node = plans[static_cast<std::size_t>(i)].node;
    h.devices[static_cast<std::size_t>(i)].room = plans[static_cast<std::size_t>(i)].room;
  }

  net::io_context ioc;
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < total; ++i) {
    auto c = std::make_shared<Client>(ioc, shared, i, plans[static_cast<std::size_t>(i)]);
    c->connect(d.node(static_cast<std::size_t>(plans[static_cast<std::size_t>(i)].node)).port());
    clients.push_back(c);
  }

  // Read next to the steady clock's start, so that times from the log stamps and times recorded by
  // the clients count from the same zero.
  auto wall_start = std::chrono::system_clock::now();
  shared.start = Clock::now();
  for (auto& c : clients) c->start();
  // Started only after each client has its read and timer pending; otherwise run() could find no
  // work and return at once.
  std::thread loop([&] { ioc.run(); });
  auto sleep_until = [&](Ms t) { std::this_thread::sleep_until(shared.start + std::chrono::milliseconds(static_cast<int>(t))); };

  sleep_until(fault_at);
  switch (o.fault) {
    case Fault::kPause:
      ::kill(d.redis()->pid(), SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(2900));
      ::kill(d.redis()->pid(), SIGCONT);
      break;
    case Fault::kSubscriberStop:
      if (auto sub = d.proxy(1)->find("-sub")) d.proxy(1)->stall(*sub, FaultProxy::Direction::kToClient);
      break;
    case Fault::kSnapshotRestart:
      // Must come before the kill: the restarted Redis has what this snapshot holds, and joins
      // made after it are gone from Redis.
      save_snapshot(d.redis()->port());
      ::kill(d.redis()->pid(), SIGKILL);
      d.redis()->restart();
      break;
    case Fault::kNodeKill: {
      // Taken before the kill, so the recorded time is not later than the node's death.
      Ms t = shared.now();
      d.node(2).kill_and_wait(SIGKILL);
      h.killed_nodes.emplace_back(2, t);
      break;
    }
    default: break;
  }

  sleep_until(active + final_wait);
  // Recording ends here; stop() runs on the loop, as does everything else
  // that touches the clients.
  net::post(ioc, [&] {
    // Set first, so the read errors that stop() provokes are not recorded as devices leaving.
    shared.stopped = true;
    h.end = shared.now();
    for (auto& c : clients) c->stop();
  });
  // From here the history belongs to this thread alone and can be read and extended without a
  // lock.
  loop.join();
  std::vector<std::uint16_t> ports;
  for (auto& c : clients) ports.push_back(c->local_port());
  clients.clear();
  read_logs(d, wall_start, ports, h, run.logs);
  return run;
}

}  // namespace pendra::test
