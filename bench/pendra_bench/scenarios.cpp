/*
 * Runs one benchmark scenario over WebSocket connections to a relay, or to two nodes of a cluster,
 * and turns what it measured into metrics and a summary. Four of the six scenarios go through one
 * routine that builds the members, links senders to receivers, opens, sends, waits, checks for
 * stray frames and closes; latency and handshakes drive connection classes of their own.
 * Connections work on the pool's threads while the main thread waits on latches, so counters that
 * cross threads are atomic. The links must be in place before connections open, and the pool must
 * be stopped before the locals its handlers refer to disappear.
 */
#include "scenarios.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "client.h"
#include "payload.h"
#include "runtime.h"

namespace pendra_bench {
namespace {

// ---------------------------------------------------------------------------
// Shared pieces

std::string format_fixed(const char* fmt, double v) {
  // snprintf writes at most 63 characters and the terminator, so a huge value is cut short instead
  // of overrunning the array. `fmt` must consume exactly one double: "%.2f" with 1.239 gives
  // "1.24".
  char text[64];
  std::snprintf(text, sizeof text, fmt, v);
  return text;
}

// Looks the name up once per relay, before anything is timed, so every connection uses the same
// address and no measurement includes a lookup. The host text keeps its port, as in
// "localhost:8080", because it is what the handshake sends.
Target resolve_target(const std::string& host, std::uint16_t port, const std::string& target) {
  Target t;
  net::io_context ctx;
  tcp::resolver resolver(ctx);
  error_code ec;
  // Restricted to IPv4: a host that has only IPv6 addresses fails here. Of several addresses the
  // first one is used.
  auto results = resolver.resolve(tcp::v4(), host, std::to_string(port), ec);
  if (ec || results.empty()) fail("cannot resolve " + host + ": " + ec.message());
  t.endpoint = results.begin()->endpoint();
  t.host = host + ":" + std::to_string(port);
  t.target = target;
  return t;
}

// Where the members of a room connect: one relay, or two nodes of a cluster
// (--url2) with the members of every room split between them.
struct Targets {
  Target first;
  // Empty with a single relay; every member then goes to `first`, whatever its index.
  std::optional<Target> second;
  // The relay of the member with index `member` in its room: odd indices
  // on the second one when there is one.
  const Target& of_member(std::uint64_t member) const { return second && member % 2 == 1 ? *second : first; }
};

// The relay processes being measured: --server-pid and --server-pid2.
std::vector<int> relay_pids(const Options& o) {
  // Stays empty when no process id was given; CpuMeter then reports no relay time, and the check
  // after the run skips its look at the processes.
  std::vector<int> pids;
  if (o.server_pid) pids.push_back(*o.server_pid);
  if (o.server_pid2) pids.push_back(*o.server_pid2);
  return pids;
}

// Room codes are four digits, unique within a run. Runs start at a random
// code so that back-to-back runs against one relay do not meet in a room
// whose members from the last run are still being torn down.
class RoomCodes {
 public:
  // A given base makes the codes repeatable from run to run.
  explicit RoomCodes(const Options& o) : base_(o.room_base ? *o.room_base : std::random_device{}() % 10000) {}
  std::string code(std::size_t i) const {
    char text[8];
    // Wraps at four digits: base 9998 and i 3 give 10001 % 10000, hence "0001". Codes therefore
    // stay distinct only for up to 10000 consecutive indices.
    std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>((base_ + i) % 10000));
    return text;
  }

 private:
  std::size_t base_;
};

// Checks that the client can hold `connections` sockets at once.
void require_open_files(std::uint64_t connections) {
  std::uint64_t limit = raise_open_file_limit();
  // Keeps 64 descriptors back for whatever else the process has open. With a limit of 1024, 960
  // connections pass and 961 fail, before the first one is opened.
  if (connections + 64 > limit) {
    fail("needs " + std::to_string(connections) + " connections but the open-file limit is " +
         std::to_string(limit) + " (raise it with ulimit -n)");
  }
}

// Processor time over one measured stretch: the client's own, its busiest
// thread's (one thread that ran the whole stretch caps the pace however idle
// the others were) and, when known, the relay's (both nodes added, with
// --server-pid2).
struct CpuUse {
  double client = 0;
  double client_busiest_thread = 0;
  unsigned client_threads = 0;  // the io_context threads that do the work
  // Empty when no process id was given or when a reading failed at either end of the stretch.
  std::optional<double> relay;

  std::string text() const {
    std::string out = "client cpu " + format_fixed("%.2f", client) + " s";
    if (relay) out += ", relay cpu " + format_fixed("%.2f", *relay) + " s";
    return out;
  }
  // What bench/run reads to tell a run paced by the client from one paced
  // by the relay.
  std::vector<Metric> metrics() const {
    // Busiest thread against elapsed time is the telling pair: 1.95 s of processor time in a 2 s
    // stretch means one client thread was nearly saturated, even if the client's total looks small
    // for its thread count.
    return {{"client_cpu_s", client, false},
            {"client_busiest_thread_cpu_s", client_busiest_thread, false},
            {"client_threads", double(client_threads), true}};
  }
};

// The constructor takes the first readings and stop() subtracts them from fresh ones, so it has to
// be built right before the stretch it measures. stop() changes nothing in the meter.
class CpuMeter {
 public:
  CpuMeter(const Options& o, const ContextPool& pool)
      : pids_(relay_pids(o)), threads_(pool.size()), client0_(own_cpu_seconds()),
        thread0_(own_thread_cpu_seconds()), relay0_(relay_cpu()) {}

  CpuUse stop() const {
    CpuUse use;
    use.client = own_cpu_seconds() - client0_;
    for (const auto& [tid, now] : own_thread_cpu_seconds()) {
      auto before = thread0_.find(tid);
      // A thread that was not there at the start counts from zero. One that stood at 0.50 s and is
      // now at 2.30 s contributes 1.80 s, and the largest such difference is kept.
      use.client_busiest_thread = std::max(use.client_busiest_thread, now - (before == thread0_.end() ? 0 : before->second));
    }
    use.client_threads = threads_;
    // A difference needs both readings; if the relay could not be read at the start, it is not
    // read again.
    if (relay0_) {
      if (auto now = relay_cpu()) use.relay = *now - *relay0_;
    }
    return use;
  }

 private:
  std::optional<double> relay_cpu() const {
    if (pids_.empty()) return std::nullopt;
    double sum = 0;
    for (int pid : pids_) {
      auto s = read_cpu_seconds(pid);
      // One unreadable process makes the whole sum unknown. A partial sum would look like a relay
      // that used less time than it did.
      if (!s) return std::nullopt;
      sum += *s;
    }
    return sum;
  }

  // Must stay declared ahead of relay0_: members are initialised in declaration order, and
  // relay_cpu() already reads this list while relay0_ is being initialised.
  std::vector<int> pids_;
  unsigned threads_;
  double client0_;
  std::map<int, double> thread0_;
  std::optional<double> relay0_;
};

// Appends the CPU figures to a result's metrics.
void add_cpu_metrics(Result& r, const CpuUse& cpu) {
  // metrics() returns a temporary that lives until the loop ends, so its entries can be moved out.
  for (Metric& m : cpu.metrics()) r.metrics.push_back(std::move(m));
}

// The counter covers all connections of the process, so the note is complete only after the
// closing handshakes are over. It is empty when there were none, which lets callers append it
// without a test.
std::string unclean_close_note() {
  std::uint64_t n = Conn::unclean_closes.load();
  if (n == 0) return "";
  return "; " + std::to_string(n) + " closing handshakes unanswered";
}

// Opens every connection, at most `concurrency` at a time, and waits until
// each has its joined reply.
template <class ConnPtr>
void open_all(const std::vector<ConnPtr>& conns, std::uint64_t concurrency) {
  // Each call of open_next starts one connection, and that connection's completion starts the
  // next, so the number of chains bounds the opens in flight. The last callback still calls
  // open_next after its count_down, when open_all may already have returned: hence the shared
  // ownership, and hence `conns` must outlive the pool's handlers.
  struct Opener : std::enable_shared_from_this<Opener> {
    const std::vector<ConnPtr>* conns;
    std::atomic<std::size_t> next{0};
    Latch joined;
    void open_next() {
      // Chains on different threads draw from one counter, so an index is handed out once. With 5
      // connections and 2 slots, 0 and 1 start at once and whichever finishes first takes 2.
      // Running past the end just ends the chain.
      std::size_t i = next.fetch_add(1);
      if (i >= conns->size()) return;
      ConnPtr c = (*conns)[i];
      // Posted because the chain may be on another connection's thread, or on the main thread at
      // the start, while a connection is to be worked on only by its own.
      net::post(c->context(), [self = this->shared_from_this(), c] {
        c->open([self] {
          self->joined.count_down();
          self->open_next();
        });
      });
    }
  };
  auto opener = std::make_shared<Opener>();
  opener->conns = &conns;
  opener->joined.reset(static_cast<std::int64_t>(conns.size()));
  std::size_t slots = std::min<std::size_t>(concurrency, conns.size());
  // With no connections there are no slots and the latch stands at zero, so the wait below returns
  // at once.
  for (std::size_t s = 0; s < slots; ++s) opener->open_next();
  opener->joined.wait();
}

// Pings every connection and waits for every pong: whatever was pushed to a
// connection before its ping was handled has then been read and checked.
template <class ConnPtr>
void barrier_all(const std::vector<ConnPtr>& conns) {
  // The callbacks hold a reference to this local latch. That works because wait() does not return
  // before the last of them has counted down, and count_down does not touch the latch after
  // unlocking.
  Latch done(static_cast<std::int64_t>(conns.size()));
  for (const ConnPtr& c : conns) {
    net::post(c->context(), [c, &done] { c->ping_barrier([&done] { done.count_down(); }); });
  }
  done.wait();
}

// Starts all closes at once, unlike open_all, and waits until each connection has reported back.
template <class ConnPtr>
void close_all(const std::vector<ConnPtr>& conns) {
  Latch done(static_cast<std::int64_t>(conns.size()));
  for (const ConnPtr& c : conns) {
    net::post(c->context(), [c, &done] { c->close([&done] { done.count_down(); }); });
  }
  done.wait();
}

// ---------------------------------------------------------------------------
// Relay scenarios: rooms whose members send numbered frames with a window and
// check every frame they receive.

class RelayMember;

// What a receiver knows of one other member of its room.
struct alignas(64) RecvSlot {
  // Written by the receiver's thread and read by the sender's. The alignment of the struct keeps
  // two slots out of one 64-byte cache line, so receivers counting frames do not slow each other
  // down.
  std::atomic<std::uint64_t> received{0};  // next expected sequence number
  // Set while the rooms are built and constant from then on, so it needs no atomic. Zero marks a
  // member that sends nothing here.
  std::uint64_t expected = 0;              // frames that member sends
  RelayMember* sender = nullptr;           // to wake it when its window opens
};

// One per run, referred to by all its members. The latches get their counts once the rooms are
// built, before any member starts.
struct RelayShared {
  const Payload* payload = nullptr;
  Latch received_all;  // members still waiting for frames
  Latch sent_all;      // members still sending
};

// A sender, a receiver or both. As receiver it owns one slot per member of its room and advances a
// slot's counter for every good frame. As sender it keeps pointers to its slots inside the
// receivers and reads those counters to see how far its window has moved. Both ends live in this
// process, so no acknowledgement crosses the network and the relay carries only the frames.
class RelayMember final : public Conn {
 public:
  RelayMember(net::io_context& ctx, const Target& target, std::uint32_t id, std::string room,
              std::uint32_t room_base, std::uint32_t room_size, const ConnSettings& settings, RelayShared& shared)
      : Conn(ctx, target, id, std::move(room), room_size, settings),
        shared_(shared),
        room_base_(room_base),
        room_size_(room_size),
        slots_(std::make_unique<RecvSlot[]>(room_size)) {}

  // Ids in a room are consecutive from room_base_: with base 100, sender 104 has slot 4. There is
  // no range check here, so the id must belong to the room.
  RecvSlot& slot_for(std::uint32_t sender_id) { return slots_[sender_id - room_base_]; }
  // The window must be at least 1. With 0 the unsigned test `sent_ - acked_ < window_` could never
  // hold and the member would stay parked.
  void plan_send(std::uint64_t frames, std::uint64_t window) {
    to_send_ = frames;
    window_ = window;
  }
  void add_receiver(RecvSlot* slot) { receivers_.push_back(slot); }
  // Links both directions: the slot learns whom to wake, and the sender learns which counter to
  // watch. It changes the sender's list without a lock, so it may run only before the connections
  // are opened.
  void expect_from(RelayMember& sender, std::uint64_t frames) {
    RecvSlot& s = slot_for(sender.id());
    s.expected = frames;
    s.sender = &sender;
    expect_total_ += frames;
    sender.add_receiver(&s);
  }
  bool sends() const { return to_send_ > 0; }
  bool receives() const { return expect_total_ > 0; }
  std::uint64_t received_total() const { return got_total_.load(std::memory_order_relaxed); }
  // Meaningful only for a receiver, and only once received_all has been waited for; the latch
  // makes the write visible to the main thread.
  Clock::time_point done_at() const { return done_at_; }

  // On the member's context, once every member has joined.
  void start() {
    // Until this is set next_binary hands out nothing, so no frame goes out while other members
    // are still joining.
    started_ = true;
    kick_writes();
  }

  // Called from a receiver's thread. Posting moves the work to the sender's own thread, the only
  // one that may touch its sending state.
  void wake() {
    net::post(context(), [self = shared_from_this()] { self->kick_writes(); });
  }

 protected:
  void on_binary(const std::uint8_t* data, std::size_t size) override {
    const Payload& payload = *shared_.payload;
    // Has to come before read_header, which needs the bytes of a whole header.
    if (size < FRAME_HEADER_BYTES) {
      fail_here("frame of " + std::to_string(size) + " bytes, expected " + std::to_string(payload.frame_size()));
    }
    FrameHeader h = Payload::read_header(data);
    // Texts are built only on the way to a failure: no allocation per frame.
    auto which = [&h] { return "frame " + std::to_string(h.seq) + " of connection " + std::to_string(h.sender); };
    if (h.kind != KIND_BROADCAST) fail_here("frame with kind byte " + std::to_string(h.kind) + ", expected 2");
    if (size != payload.frame_size()) {
      fail_here(which() + " has " + std::to_string(size) + " bytes, expected " + std::to_string(payload.frame_size()));
    }
    if (h.sender == id()) fail_here("received its own " + which());
    // The first comparison guards the subtraction, which would wrap for a smaller id, and both
    // together guard the index below. With base 10 and size 2, ids 10 and 11 pass, while 12 gives
    // 2 and fails.
    if (h.sender < room_base_ || h.sender - room_base_ >= room_size_) {
      fail_here("received " + which() + ", but that connection is not in this room");
    }
    RecvSlot& slot = slots_[h.sender - room_base_];
    std::uint64_t next = slot.received.load(std::memory_order_relaxed);
    // A single test on the usual path; the inner ones only choose the message. With 5 frames
    // expected and 3 next, frame 3 passes, 5 is beyond the plan, 2 is a repeat and 4 leaves a gap.
    // A repeat implies next is at least 1, so next - 1 cannot wrap.
    if (h.seq != next || next >= slot.expected) {
      if (slot.expected == 0) fail_here("received " + which() + ", but that connection sends nothing here");
      if (h.seq >= slot.expected) {
        fail_here("received " + which() + ", but that connection sent only " + std::to_string(slot.expected));
      }
      if (h.seq < next) {
        fail_here("received " + which() + " again or out of order, after frame " + std::to_string(next - 1));
      }
      fail_here("received " + which() + " while expecting frame " + std::to_string(next) +
                ": frames lost or reordered");
    }
    if (!payload.filler_matches(data, h.sender, h.seq)) {
      fail_here(which() + " altered: " + payload.describe_filler_mismatch(data, h.sender, h.seq));
    }
    slot.received.store(next + 1);  // sequentially consistent: pairs with the sender's parking
    // Not null here: a slot with expected above zero was filled by expect_from, which sets both.
    RelayMember* sender = slot.sender;
    // The receiver stores its count and then looks at parked_; the sender stores parked_ and then
    // looks at the counts. In sequentially consistent order at least one sees the other, so no
    // wake-up is lost. The plain load keeps the common case cheap, and the exchange lets just one
    // of several receivers post the wake-up. The sender may be woken before its slowest receiver
    // has moved; it then finds the window shut and parks again.
    if (sender->parked_.load() && sender->parked_.exchange(false)) sender->wake();
    // Load and store instead of an atomic increment: this thread is the only writer, and the
    // progress line can live with a slightly old value.
    std::uint64_t got = got_total_.load(std::memory_order_relaxed) + 1;
    got_total_.store(got, std::memory_order_relaxed);
    if (got == expect_total_) {
      // Taken before the count-down, since the main thread may read it as soon as the latch
      // reaches zero. The total is hit exactly once because any frame beyond it has already failed
      // above.
      done_at_ = Clock::now();
      shared_.received_all.count_down();
    }
  }

  bool next_binary(std::array<net::const_buffer, 2>& out) override {
    // window_open() comes last because it parks the member when the window is shut. A member that
    // has not started or has sent everything must not ask to be woken.
    if (!started_ || sent_ == to_send_ || !window_open()) return false;
    const Payload& payload = *shared_.payload;
    Payload::write_header(header_.data(), id(), sent_);
    // Refers to header_ without copying, and the next call overwrites it, so the writer must be
    // finished with one frame's header before it asks for another frame.
    out[0] = net::buffer(header_);
    out[1] = net::buffer(payload.filler(id(), sent_), payload.filler_size());
    ++sent_;
    return true;
  }

  // Counted apart from reception: the receivers may have a frame before the sender's own write
  // completion has run. The run waits for both.
  void on_binary_written(std::size_t count) override {
    written_ += count;
    if (written_ == to_send_) shared_.sent_all.count_down();
  }

 private:
  std::uint64_t min_received() const {
    // Starting from sent_ covers a sender without receivers, as in a room of one: everything
    // counts as received and its window never shuts. With 10 sent and receivers at 9 and 7 the
    // result is 7.
    std::uint64_t m = sent_;
    for (const RecvSlot* s : receivers_) m = std::min(m, s->received.load());
    return m;
  }

  // At most window_ frames sent and not yet received by every receiver. When
  // the window is shut the member parks; the receiver that opens it wakes it.
  bool window_open() {
    // Tries the remembered value first and reads the receivers' counters only when that looks
    // exhausted. With window 4, 10 sent and acked_ 6 the difference is 4, so the counters are
    // read; if the slowest stands at 8, the difference is 2 and sending goes on.
    if (sent_ - acked_ < window_) return true;
    acked_ = min_received();
    if (sent_ - acked_ < window_) return true;
    // The flag must be up before the counters are read again. In the other order a receiver could
    // deliver the last outstanding frame in between, see no flag, and leave the member parked for
    // good.
    parked_.store(true);
    acked_ = min_received();  // a receiver may have moved before it could see the flag
    if (sent_ - acked_ < window_) {
      // A receiver may already have taken the flag and posted a wake-up. That one is merely
      // superfluous.
      parked_.store(false);
      return true;
    }
    return false;
  }

  RelayShared& shared_;
  std::uint32_t room_base_;
  std::uint32_t room_size_;
  // Allocated once and never resized, because senders keep pointers to its elements.
  std::unique_ptr<RecvSlot[]> slots_;

  // Sending (own thread only, but parked_ is set by receivers).
  bool started_ = false;
  std::uint64_t to_send_ = 0;
  std::uint64_t window_ = 1;
  std::uint64_t sent_ = 0;     // handed to the writer; also the next sequence number
  std::uint64_t written_ = 0;  // written to the socket
  // A lower bound that may lag behind; it is refreshed only when the window looks shut.
  std::uint64_t acked_ = 0;  // frames known to be received by everybody
  // Not owned: these point into the arrays of the other members, which the run keeps until the
  // threads are joined.
  std::vector<RecvSlot*> receivers_;
  std::atomic<bool> parked_{false};
  std::array<std::uint8_t, FRAME_HEADER_BYTES> header_{};

  // Receiving (own thread; got_total_ also read by the progress line).
  std::uint64_t expect_total_ = 0;
  std::atomic<std::uint64_t> got_total_{0};
  Clock::time_point done_at_{};
};

// `senders` may not exceed `size`. {2, 1} is one-way traffic, {2, 2} both ways, {1, 1} a lone
// sender that nobody hears.
struct RoomPlan {
  std::uint32_t size;
  std::uint32_t senders;  // the first `senders` members of the room send
};

struct RelayRun {
  std::vector<std::shared_ptr<RelayMember>> members;
  // From the start of sending to the last receiver's last frame, never below 1e-9.
  double seconds = 0;
  std::uint64_t delivered = 0;  // frames received, over all members
  CpuUse cpu;
};

// 64 connections at 64 KiB come to 4 MiB of read buffers; from 65 on each gets 16 KiB, which is
// about 1 MiB at that point.
ConnSettings relay_settings(std::size_t connections) {
  ConnSettings s;
  // Large reads only where few connections share the memory.
  s.read_buffer_bytes = connections <= 64 ? 64 * 1024 : 16 * 1024;
  s.write_buffer_bytes = 4096;  // Beast writes only the texts and the close
  return s;
}

// Connects, joins, then (after `before_start`) lets every sender send its
// frames and waits until every receiver has every frame it expects; then
// the barrier and the closing handshakes.
template <class BeforeStart>
RelayRun run_relay(const Options& o, const Targets& targets, ContextPool& pool, const std::vector<RoomPlan>& rooms,
                   const ConnSettings& settings, std::uint64_t open_concurrency, BeforeStart before_start) {
  // Payload and shared state are locals that every member refers to, which is why the threads are
  // joined before this function returns.
  Payload payload(o.size);
  RelayShared shared;
  shared.payload = &payload;
  RoomCodes codes(o);
  RelayRun run;
  ConnSettings room_settings = settings;
  room_settings.await_room = !o.url2.empty();

  std::uint32_t next_id = 0;
  std::int64_t receivers = 0, senders = 0;
  for (std::size_t r = 0; r < rooms.size(); ++r) {
    const RoomPlan& plan = rooms[r];
    // Ids run on across rooms, so with rooms of two the room at index 3 holds ids 6 and 7.
    // slot_for depends on this consecutive numbering.
    std::uint32_t base = next_id;
    std::string code = codes.code(r);
    for (std::uint32_t m = 0; m < plan.size; ++m) {
      std::uint32_t id = next_id++;
      // The context is picked by id modulo the number of threads, which puts the two members of a
      // pair on different threads when there are at least two.
      run.members.push_back(
          std::make_shared<RelayMember>(pool.context(id), targets.of_member(m), id, code, base, plan.size, room_settings, shared));
    }
    // Runs after all members of the room exist, since linking touches both ends. A sender expects
    // nothing from itself; its own frame coming back is an error.
    for (std::uint32_t s = 0; s < plan.senders; ++s) {
      RelayMember& sender = *run.members[base + s];
      sender.plan_send(o.frames, o.window);
      for (std::uint32_t m = 0; m < plan.size; ++m) {
        if (m != s) run.members[base + m]->expect_from(sender, o.frames);
      }
      ++senders;
    }
    // Counts members that expect something, whatever the plan calls them. One sender in a room of
    // five gives 4 receivers, two senders in a room of two give 2, and a lone sender gives 0.
    for (std::uint32_t m = 0; m < plan.size; ++m) receivers += run.members[base + m]->receives() ? 1 : 0;
  }
  shared.received_all.reset(receivers);
  shared.sent_all.reset(senders);

  std::uint64_t expected_total = 0;
  for (const RoomPlan& plan : rooms) {
    // One sender in a room of five with 1000 frames gives 1 * 4 * 1000 = 4000 deliveries. Widening
    // the first factor keeps the whole product in 64 bits.
    expected_total += std::uint64_t{plan.senders} * (plan.size - 1) * o.frames;
  }
  // The text function runs on other threads and walks this vector, so the vector must not change
  // from here until the function is removed.
  const auto* members = &run.members;
  set_progress([members, expected_total] {
    std::uint64_t joined = Conn::joined_count.load(std::memory_order_relaxed);
    if (joined < members->size()) {
      return std::to_string(joined) + " of " + std::to_string(members->size()) + " connections joined";
    }
    std::uint64_t got = 0;
    for (const auto& m : *members) got += m->received_total();
    return std::to_string(got) + " of " + std::to_string(expected_total) + " deliveries";
  });

  set_phase("connecting and joining");
  open_all(run.members, open_concurrency);
  // At this point everyone has joined and no frame has been sent, which is the state the idle
  // scenario measures.
  before_start();

  set_phase("relaying frames");
  CpuMeter cpu(o, pool);
  Clock::time_point start = Clock::now();
  for (const auto& m : run.members) {
    // Receivers need no start: they react to what arrives.
    if (m->sends()) net::post(m->context(), [m] { m->start(); });
  }
  shared.received_all.wait();
  shared.sent_all.wait();
  // Uses the receivers' own time stamps, so the delay until the main thread wakes up is left out.
  // Starting at 10.0 s with receivers done at 12.0 and 12.5 gives 2.5 s.
  Clock::time_point end = start;
  for (const auto& m : run.members) {
    if (m->receives()) end = std::max(end, m->done_at());
  }
  // The floor keeps callers from dividing by zero, for example when no member receives anything
  // and the end equals the start.
  run.seconds = std::max(seconds_between(start, end), 1e-9);
  // Read while the pool's threads still exist; an ended thread disappears from /proc/self/task,
  // and its time with it.
  run.cpu = cpu.stop();
  for (const auto& m : run.members) run.delivered += m->received_total();
  // The function points into `run`, which is about to be handed to the caller.
  set_progress(nullptr);
  if (run.delivered != expected_total) {
    fail("delivered " + std::to_string(run.delivered) + " frames, expected " + std::to_string(expected_total));
  }

  set_phase("checking that nothing else arrives");
  // All expected frames are in, so any further one that turns up before its connection's pong
  // makes on_binary fail the run.
  barrier_all(run.members);
  set_phase("closing");
  close_all(run.members);
  // Joins the threads, which also uses the pool up: the caller cannot run anything else on it.
  pool.stop();
  return run;
}

// One member sends, the other receives, so more than two threads would have nothing to do.
Result pair_scenario(const Options& o, const Targets& targets) {
  ContextPool pool(std::min(o.threads, 2u));
  RelayRun run = run_relay(o, targets, pool, {RoomPlan{2, 1}}, relay_settings(2), 64, [] {});
  double bytes = static_cast<double>(run.delivered) * static_cast<double>(o.size);
  double fps = static_cast<double>(run.delivered) / run.seconds;
  // Megabytes are 10^6 bytes: 100000 frames of 1000 B in 2 s give 50000 frames/s and 50 MB/s.
  double mbps = bytes / run.seconds / 1e6;
  Result r;
  // Counts travel as doubles with the integer flag set, which is exact up to 2^53.
  r.metrics = {{"frames_per_s", fps, false},  {"mb_per_s", mbps, false},        {"frames", double(run.delivered), true},
               {"bytes", bytes, true},        {"seconds", run.seconds, false}};
  r.summary = std::to_string(run.delivered) + " frames of " + std::to_string(o.size) + " B, window " +
              std::to_string(o.window) + ", in " + format_fixed("%.3f", run.seconds) + " s: " +
              format_fixed("%.0f", fps) + " frames/s, " + format_fixed("%.1f", mbps) + " MB/s (" + run.cpu.text() + ")" +
              unclean_close_note();
  add_cpu_metrics(r, run.cpu);
  return r;
}

Result fanout_scenario(const Options& o, const Targets& targets) {
  std::uint32_t k = static_cast<std::uint32_t>(o.receivers);
  require_open_files(k + 1);
  ContextPool pool(static_cast<unsigned>(std::min<std::uint64_t>(o.threads, k + 1)));
  RelayRun run = run_relay(o, targets, pool, {RoomPlan{k + 1, 1}}, relay_settings(k + 1), 64, [] {});
  double bytes = static_cast<double>(run.delivered) * static_cast<double>(o.size);
  // Deliveries count a frame once per receiver, frames count it once. 1000 frames to 10 receivers
  // in 0.5 s are 20000 deliveries/s but 2000 frames/s.
  double dps = static_cast<double>(run.delivered) / run.seconds;
  double fps = static_cast<double>(o.frames) / run.seconds;
  double mbps = bytes / run.seconds / 1e6;
  Result r;
  r.metrics = {{"deliveries_per_s", dps, false}, {"frames_per_s", fps, false},
               {"mb_per_s", mbps, false},        {"frames", double(o.frames), true},
               {"bytes", bytes, true},           {"connections", double(k + 1), true},
               {"seconds", run.seconds, false}};
  r.summary = std::to_string(o.frames) + " frames of " + std::to_string(o.size) + " B to " + std::to_string(k) +
              " receivers, window " + std::to_string(o.window) + ", in " + format_fixed("%.3f", run.seconds) +
              " s: " + format_fixed("%.0f", dps) + " deliveries/s, " + format_fixed("%.0f", fps) + " frames/s, " +
              format_fixed("%.1f", mbps) + " MB/s delivered (" + run.cpu.text() + ")" + unclean_close_note();
  add_cpu_metrics(r, run.cpu);
  return r;
}

Result rooms_scenario(const Options& o, const Targets& targets) {
  std::uint64_t connections = 2 * o.rooms;
  require_open_files(connections);
  ContextPool pool(static_cast<unsigned>(std::min<std::uint64_t>(o.threads, connections)));
  // Both members of every room send, so 10 rooms with 1000 frames per sender deliver 20000 frames.
  std::vector<RoomPlan> rooms(o.rooms, RoomPlan{2, 2});
  RelayRun run = run_relay(o, targets, pool, rooms, relay_settings(connections), 64, [] {});
  double bytes = static_cast<double>(run.delivered) * static_cast<double>(o.size);
  double fps = static_cast<double>(run.delivered) / run.seconds;
  double mbps = bytes / run.seconds / 1e6;
  Result r;
  r.metrics = {{"frames_per_s", fps, false},         {"mb_per_s", mbps, false},
               {"frames", double(run.delivered), true}, {"bytes", bytes, true},
               {"connections", double(connections), true}, {"seconds", run.seconds, false}};
  r.summary = std::to_string(o.rooms) + " rooms of two, " + std::to_string(o.frames) + " frames of " +
              std::to_string(o.size) + " B per sender, window " + std::to_string(o.window) + ", in " +
              format_fixed("%.3f", run.seconds) + " s: " + format_fixed("%.0f", fps) + " frames/s, " +
              format_fixed("%.1f", mbps) + " MB/s in all (" + run.cpu.text() + ")" + unclean_close_note();
  add_cpu_metrics(r, run.cpu);
  return r;
}

// ---------------------------------------------------------------------------
// Idle: many joined connections doing nothing; the relay's memory before and
// after. Afterwards each member sends one frame to its room-mate and every
// connection answers a ping, which proves they were all being served.

Result idle_scenario(const Options& o, const Targets& targets) {
  std::uint64_t m = o.connections;
  require_open_files(m);
  ContextPool pool(static_cast<unsigned>(std::min<std::uint64_t>(o.threads, m)));
  std::vector<RoomPlan> rooms;
  // Pairs up the connections and leaves an odd one alone: 5 become rooms of 2, 2 and 1.
  // Subtracting at most what is left keeps the unsigned counter from wrapping past zero.
  for (std::uint64_t left = m; left > 0; left -= std::min<std::uint64_t>(left, 2)) {
    std::uint32_t size = left >= 2 ? 2 : 1;
    rooms.push_back(RoomPlan{size, size});
  }
  ConnSettings settings;
  settings.read_buffer_bytes = 4096;
  settings.write_buffer_bytes = 512;

  std::optional<std::uint64_t> before, after;
  if (o.server_pid) {
    // Read before the first connection is opened, as the baseline for the figure per connection.
    before = read_rss_kib(*o.server_pid);
    if (!before) fail("cannot read VmRSS of process " + std::to_string(*o.server_pid));
  }
  // The opening time therefore includes building the members as well as connecting and joining.
  Clock::time_point open_start = Clock::now();
  double open_seconds = 0;
  // A changed copy: the traffic after the idle period is one frame per member, just enough to show
  // that each room still relays.
  Options one = o;
  one.frames = 1;
  one.window = 1;
  // o.window serves here as the number of connections opened at once; the frame window was set to
  // 1 above. The lambda runs on this thread inside run_relay, so it may refer to the locals.
  RelayRun run = run_relay(one, targets, pool, rooms, settings, o.window, [&] {
    open_seconds = seconds_between(open_start, Clock::now());
    set_phase("idle");
    // Let the relay finish the joins' second halves (the notices) first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    if (o.server_pid) {
      after = read_rss_kib(*o.server_pid);
      if (!after) fail("cannot read VmRSS of process " + std::to_string(*o.server_pid));
    }
  });
  (void)run;

  Result r;
  r.metrics = {{"connections", double(m), true}, {"seconds", open_seconds, false}};
  r.summary = std::to_string(m) + " connections in " + std::to_string(rooms.size()) + " rooms opened and joined in " +
              format_fixed("%.3f", open_seconds) + " s";
  if (before && after) {
    // Subtracted as doubles because the relay may have shrunk, which would wrap in unsigned
    // arithmetic. From 10000 to 50000 KiB with 2000 connections is 20 KiB each.
    double per_conn = (static_cast<double>(*after) - static_cast<double>(*before)) / static_cast<double>(m);
    r.metrics.push_back({"rss_before_kib", double(*before), true});
    r.metrics.push_back({"rss_after_kib", double(*after), true});
    r.metrics.push_back({"rss_per_conn_kib", per_conn, false});
    r.summary += "; relay memory " + std::to_string(*before) + " KiB -> " + std::to_string(*after) + " KiB, " +
                 format_fixed("%.2f", per_conn) + " KiB per connection";
  } else {
    r.summary += " (no --server-pid: relay memory not measured)";
  }
  // True whenever this point is reached, since run_relay ends the process if a delivery, pong or
  // check fails.
  r.summary += "; all checked live" + unclean_close_note();
  return r;
}

// ---------------------------------------------------------------------------
// Latency: one frame at a time, echoed by the other member.

struct LatencyShared {
  const Payload* payload = nullptr;
  std::uint64_t warmup = 0;
  std::uint64_t total = 0;  // warm-up included
  // Counts a single event, the last echo, not the round trips.
  Latch done{1};
  std::vector<std::uint32_t> samples_ns;  // written by the pinger only
  std::int64_t first_ns = 0;              // the first round trip after the join, warm-up or not
  // Atomic because the progress text reads it during the run; the samples are read by the main
  // thread only after `done`.
  std::atomic<std::uint64_t> progress{0};
};

// Empty when the frame is frame `seq` of `sender`, whole and unaltered;
// else what is wrong with it.
std::string latency_frame_error(const Payload& payload, const std::uint8_t* data, std::size_t size,
                                std::uint32_t sender, std::uint64_t seq) {
  // Demanding the exact size first means a short frame is rejected before its header is read.
  if (size != payload.frame_size()) {
    return "frame of " + std::to_string(size) + " bytes, expected " + std::to_string(payload.frame_size());
  }
  FrameHeader h = Payload::read_header(data);
  auto which = [&h] { return "frame " + std::to_string(h.seq) + " of connection " + std::to_string(h.sender); };
  if (h.kind != KIND_BROADCAST) return "frame with kind byte " + std::to_string(h.kind) + ", expected 2";
  if (h.sender != sender) return "received " + which() + ", expected one of connection " + std::to_string(sender);
  if (h.seq != seq) return "received " + which() + ", expected frame " + std::to_string(seq);
  if (!payload.filler_matches(data, h.sender, h.seq)) {
    return which() + " altered: " + payload.describe_filler_mismatch(data, h.sender, h.seq);
  }
  return {};
}

// Alternates between two states: pending_ means a frame waits for the writer, sent_ means its echo
// is due. A good echo advances seq_ and starts the next round, so one frame is under way at a time
// and a sample spans two trips through the relay.
class Pinger final : public Conn {
 public:
  Pinger(net::io_context& ctx, const Target& target, std::uint32_t id, std::string room, const ConnSettings& settings,
         LatencyShared& shared)
      : Conn(ctx, target, id, std::move(room), 2, settings), shared_(shared) {}
  std::uint32_t peer = 0;

  void start() {
    pending_ = true;
    kick_writes();
  }

 protected:
  void on_binary(const std::uint8_t* data, std::size_t size) override {
    // Taken before any check, so that verifying the frame does not count as latency.
    auto now = Clock::now();
    // No echo can be due when all rounds are done, when the next frame is still waiting for the
    // writer, or when none is out. The first case also catches strays during the final barrier.
    if (seq_ >= shared_.total || pending_ || !sent_) {
      fail_here("frame of " + std::to_string(size) + " bytes arrived while no echo was due");
    }
    std::string error = latency_frame_error(*shared_.payload, data, size, peer, seq_);
    if (!error.empty()) fail_here(error);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent_at_).count();
    if (seq_ == 0) shared_.first_ns = ns;
    if (seq_ >= shared_.warmup) {
      // Stored in 32 bits to keep the samples compact; anything over about 4.29 s is capped at the
      // largest value instead of wrapping to a small one.
      shared_.samples_ns.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(ns, UINT32_MAX)));
    }
    ++seq_;
    sent_ = false;
    shared_.progress.store(seq_, std::memory_order_relaxed);
    // Stops without setting pending_, so nothing more is sent. After the count-down the main
    // thread may sort the samples, so they must not be touched again.
    if (seq_ == shared_.total) {
      shared_.done.count_down();
      return;
    }
    pending_ = true;
    kick_writes();
  }

  bool next_binary(std::array<net::const_buffer, 2>& out) override {
    if (!pending_) return false;
    pending_ = false;
    sent_ = true;
    const Payload& payload = *shared_.payload;
    Payload::write_header(header_.data(), id(), seq_);
    out[0] = net::buffer(header_);
    out[1] = net::buffer(payload.filler(id(), seq_), payload.filler_size());
    // Read last, after the header and buffers are prepared, so the sample starts as the frame is
    // handed to the writer.
    sent_at_ = Clock::now();
    return true;
  }

 private:
  LatencyShared& shared_;
  std::uint64_t seq_ = 0;
  bool pending_ = false;  // the next frame is due
  bool sent_ = false;     // frame seq_ is out, its echo not yet back
  Clock::time_point sent_at_{};
  std::array<std::uint8_t, FRAME_HEADER_BYTES> header_{};
};

// Answers each frame with one of its own, under its own id and the same sequence number, instead
// of returning the bytes it got. The pinger can thus check the echo as a frame from its peer.
class Echoer final : public Conn {
 public:
  Echoer(net::io_context& ctx, const Target& target, std::uint32_t id, std::string room, const ConnSettings& settings,
         LatencyShared& shared)
      : Conn(ctx, target, id, std::move(room), 2, settings), shared_(shared) {}
  std::uint32_t peer = 0;

 protected:
  void on_binary(const std::uint8_t* data, std::size_t size) override {
    if (received_ >= shared_.total) fail_here("received more frames than were sent");
    std::string error = latency_frame_error(*shared_.payload, data, size, peer, received_);
    if (!error.empty()) fail_here(error);
    ++received_;
    kick_writes();
  }

  bool next_binary(std::array<net::const_buffer, 2>& out) override {
    // The two counters differ by the number of echoes still owed, so a frame that arrives while
    // the writer is busy is not forgotten.
    if (echoed_ == received_) return false;
    const Payload& payload = *shared_.payload;
    Payload::write_header(header_.data(), id(), echoed_);
    out[0] = net::buffer(header_);
    out[1] = net::buffer(payload.filler(id(), echoed_), payload.filler_size());
    ++echoed_;
    return true;
  }

 private:
  LatencyShared& shared_;
  std::uint64_t received_ = 0;
  std::uint64_t echoed_ = 0;
  std::array<std::uint8_t, FRAME_HEADER_BYTES> header_{};
};

Result latency_scenario(const Options& o, const Targets& targets) {
  ContextPool pool(std::min(o.threads, 2u));
  Payload payload(o.size);
  LatencyShared shared;
  shared.payload = &payload;
  // A tenth of the frames, at most 100, added on top of those requested: 500 frames get 50 warm-up
  // rounds and 550 in total, 5000 get 100, and fewer than 10 get none.
  shared.warmup = std::min<std::uint64_t>(100, o.frames / 10);
  shared.total = shared.warmup + o.frames;
  // Exactly o.frames samples are recorded, so the vector never reallocates between two round
  // trips.
  shared.samples_ns.reserve(o.frames);
  RoomCodes codes(o);
  ConnSettings settings = relay_settings(2);
  settings.await_room = !o.url2.empty();
  auto pinger = std::make_shared<Pinger>(pool.context(0), targets.of_member(0), 0, codes.code(0), settings, shared);
  auto echoer = std::make_shared<Echoer>(pool.context(1), targets.of_member(1), 1, codes.code(0), settings, shared);
  pinger->peer = 1;
  echoer->peer = 0;
  std::vector<std::shared_ptr<Conn>> conns{pinger, echoer};

  LatencyShared* sp = &shared;
  set_progress([sp] { return std::to_string(sp->progress.load()) + " of " + std::to_string(sp->total) + " round trips"; });
  set_phase("connecting and joining");
  open_all(conns, 2);

  set_phase("round trips");
  CpuMeter cpu(o, pool);
  Clock::time_point start = Clock::now();
  net::post(pinger->context(), [pinger] { pinger->start(); });
  shared.done.wait();
  // Includes the warm-up rounds, unlike the percentiles.
  double seconds = seconds_between(start, Clock::now());
  set_progress(nullptr);
  CpuUse cpu_use = cpu.stop();

  set_phase("checking that nothing else arrives");
  barrier_all(conns);
  set_phase("closing");
  close_all(conns);
  // Needed explicitly: the payload and shared state are declared after the pool and so are
  // destroyed before it, while its threads could still be using them.
  pool.stop();

  std::vector<std::uint32_t>& s = shared.samples_ns;
  std::sort(s.begin(), s.end());
  // Nearest-rank percentile over the sorted samples, in microseconds. For p 0.5 and 5 samples the
  // rank is ceil(2.5) = 3, so the third smallest is taken. The clamp keeps the rank between 1 and
  // the size, which requires at least one sample.
  auto pct = [&s](double p) {
    std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(s.size())));
    return static_cast<double>(s[std::clamp<std::size_t>(rank, 1, s.size()) - 1]) / 1000.0;
  };
  // The limit is 30,000,000 ns. upper_bound finds the first sample strictly above it, so 29, 30
  // and 31 ms count as one stall.
  std::uint64_t stalls = static_cast<std::uint64_t>(s.end() - std::upper_bound(s.begin(), s.end(), 30'000'000u));
  double p50 = pct(0.5), p99 = pct(0.99), p999 = pct(0.999), mx = static_cast<double>(s.back()) / 1000.0;
  Result r;
  r.metrics = {{"p50_us", p50, false},          {"p99_us", p99, false},
               {"p999_us", p999, false},        {"max_us", mx, false},
               {"stalls_over_30ms", double(stalls), true}, {"frames", double(s.size()), true},
               {"seconds", seconds, false}};
  r.summary = std::to_string(s.size()) + " round trips of " + std::to_string(o.size) + " B (after " +
              std::to_string(shared.warmup) + " warm-up): p50 " + format_fixed("%.1f", p50) + " us, p99 " +
              format_fixed("%.1f", p99) + " us, p99.9 " + format_fixed("%.1f", p999) + " us, max " +
              format_fixed("%.1f", mx) + " us, " + std::to_string(stalls) + " over 30 ms; first round trip " +
              format_fixed("%.1f", static_cast<double>(shared.first_ns) / 1000.0) + " us (" + cpu_use.text() + ")" +
              unclean_close_note();
  add_cpu_metrics(r, cpu_use);
  return r;
}

// ---------------------------------------------------------------------------
// Handshakes: connect, upgrade, join a room of one's own, close; a bounded
// number in flight.

class HandshakeConn final : public Conn {
 public:
  using Conn::Conn;

 protected:
  // Alone in its room, this member has nobody to hear from, so any binary message is an error.
  void on_binary(const std::uint8_t*, std::size_t size) override {
    fail_here("unexpected binary message of " + std::to_string(size) + " bytes");
  }
  bool next_binary(std::array<net::const_buffer, 2>&) override { return false; }
};

Result handshakes_scenario(const Options& o, const Targets& targets) {
  std::uint64_t total = o.connections;
  std::uint64_t slots = std::min(o.window, total);
  // Only the connections in flight need sockets, not the total, because a chain starts its next
  // connection after the previous close has completed.
  require_open_files(slots);
  ContextPool pool(static_cast<unsigned>(std::min<std::uint64_t>(o.threads, slots)));
  RoomCodes codes(o);
  ConnSettings settings;
  settings.read_buffer_bytes = 4096;
  settings.write_buffer_bytes = 512;

  // Works like the chains in open_all, but a link covers open and close. Shared ownership is
  // needed because the last callback still calls next_in after counting down, when the main thread
  // may have moved on.
  struct Run : std::enable_shared_from_this<Run> {
    const Targets* targets;
    const RoomCodes* codes;
    ConnSettings settings;
    std::uint64_t total;
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> completed{0};
    Latch done;
    void next_in(net::io_context& ctx) {
      std::uint64_t i = next.fetch_add(1);
      if (i >= total) return;
      // One member per room: the handshakes alternate between the relays.
      auto c = std::make_shared<HandshakeConn>(ctx, targets->of_member(i), static_cast<std::uint32_t>(i), codes->code(i),
                                               1, settings);
      // The callback holds `c`, because no list keeps these connections alive once next_in
      // returns. The context is passed along, so a chain stays on the thread where it began.
      c->open([self = shared_from_this(), c, &ctx] {
        c->close([self, &ctx] {
          self->completed.fetch_add(1, std::memory_order_relaxed);
          self->done.count_down();
          self->next_in(ctx);
        });
      });
    }
  };
  auto run = std::make_shared<Run>();
  run->targets = &targets;
  run->codes = &codes;
  run->settings = settings;
  run->total = total;
  // Counts complete cycles over all chains, not the chains themselves.
  run->done.reset(static_cast<std::int64_t>(total));

  Run* rp = run.get();
  set_progress([rp] { return std::to_string(rp->completed.load()) + " of " + std::to_string(rp->total) + " handshakes"; });
  set_phase("handshakes");
  CpuMeter cpu(o, pool);
  Clock::time_point start = Clock::now();
  // With 8 slots and 4 threads each thread gets two chains. Posting makes even the first
  // connection of a chain start on its own thread.
  for (std::uint64_t s = 0; s < slots; ++s) {
    net::io_context& ctx = pool.context(s);
    net::post(ctx, [run, &ctx] { run->next_in(ctx); });
  }
  run->done.wait();
  double seconds = std::max(seconds_between(start, Clock::now()), 1e-9);
  set_progress(nullptr);
  CpuUse cpu_use = cpu.stop();
  // Joins the threads while `codes`, which their handlers refer to, still exists; it is declared
  // after the pool and would be destroyed first.
  pool.stop();

  double hps = static_cast<double>(total) / seconds;
  Result r;
  r.metrics = {{"handshakes_per_s", hps, false}, {"connections", double(total), true}, {"seconds", seconds, false}};
  r.summary = std::to_string(total) + " connect-upgrade-join-close cycles, " + std::to_string(slots) +
              " in flight, in " + format_fixed("%.3f", seconds) + " s: " + format_fixed("%.0f", hps) +
              " handshakes/s (" + cpu_use.text() + ")" + unclean_close_note();
  add_cpu_metrics(r, cpu_use);
  return r;
}

// After a run: the relay must still be there and still serve a new
// connection (a relay that crashed while the last connections closed would
// otherwise go unnoticed).
void check_relay_alive(const Options& o, const Target& target) {
  set_phase("checking that the relay is still up");
  // Gives a relay that is going down because of the last closes a moment to do so before it is
  // examined.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int pid : relay_pids(o)) {
    // An ended process has no status file or, until its parent collects it, one without a VmRSS
    // entry; both give an empty result.
    if (!read_rss_kib(pid)) fail("the relay process " + std::to_string(pid) + " ended during the run");
  }
  net::io_context ctx;
  websocket::stream<tcp::socket> ws(ctx);
  // Blocking calls on a context of its own, as the scenario's pool is already stopped. Each step
  // runs only if the ones before succeeded, so the error reported below is the first that
  // occurred.
  error_code ec;
  ws.next_layer().connect(target.endpoint, ec);
  if (!ec) ws.handshake(target.host, target.target, ec);
  if (!ec) ws.write(net::buffer(std::string_view("{\"action\":\"ping\"}")), ec);
  boost::beast::flat_buffer buffer;
  if (!ec) ws.read(buffer, ec);
  if (ec) fail("the relay at " + target.host + " no longer serves new connections after the run: " + ec.message());
  std::string reply = boost::beast::buffers_to_string(buffer.data());
  // Compared as exact text, so a different spacing or an extra field in the reply also fails the
  // run.
  if (reply != "{\"action\":\"pong\"}") fail("the relay answered a ping after the run with '" + reply + "'");
  // The reply has already proved the point, so an error while closing is ignored.
  ws.close(websocket::close_code::normal, ec);
}

}  // namespace

// Resolves the relays, runs the chosen scenario and then checks each relay. The result is returned
// only if those checks pass, because a failure ends the process.
Result run_scenario(const Options& o) {
  Targets targets;
  targets.first = resolve_target(o.host, o.port, o.target);
  if (!o.url2.empty()) targets.second = resolve_target(o.host2, o.port2, o.target2);
  Result result;
  // Without a default label, compilers can warn when a new scenario has no case here.
  switch (o.scenario) {
    case Scenario::Pair: result = pair_scenario(o, targets); break;
    case Scenario::Fanout: result = fanout_scenario(o, targets); break;
    case Scenario::Rooms: result = rooms_scenario(o, targets); break;
    case Scenario::Latency: result = latency_scenario(o, targets); break;
    case Scenario::Idle: result = idle_scenario(o, targets); break;
    case Scenario::Handshakes: result = handshakes_scenario(o, targets); break;
  }
  check_relay_alive(o, targets.first);
  if (targets.second) check_relay_alive(o, *targets.second);
  return result;
}

}  // namespace pendra_bench
